// Resource-based policies: the checks DynamoDB makes of a policy document
// before it attaches it to a table or a stream, and the one decision this
// server takes from a policy: whether an explicit Deny refuses a request.
//
// Conventions: texts returned as views live in ctx->alloc. A failure comes
// back as an Api_Error; None means success (a policy that passes, a request
// that no statement denies).
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "api/api_error.h"
#include "engine/catalog.h"
#include "ops/ops.h"

inline constexpr size_t policy_max_bytes = 20 * 1024;  // a policy document, whitespace counted

// Checks `text` as a policy for the table `table_name` (stream_label empty)
// or for its stream of that label: JSON, Version, Statement, Effect,
// Principal, Action names of DynamoDB's actions that a policy may name, and
// Resource ARNs of this table, its indexes or its streams (of that stream,
// for a stream's policy).
Api_Error resource_policy_check(Op_Context* ctx, std::string_view table_name,
                                std::string_view stream_label, std::string_view text);

// The text of a policy as stored and read back: minified.
std::string resource_policy_stored(std::string_view text);

// The revision id of a policy stored at `now` after `previous` (empty when
// none): epoch milliseconds as decimal text, above the previous revision.
std::string resource_policy_revision(double now, std::string_view previous);

// Whether the policy `text` explicitly denies `principal` the action
// `action` ("dynamodb:GetItem") on `resource` (an ARN). A statement with a
// Condition counts as matching, since conditions are not evaluated.
bool resource_policy_denies(std::string_view text, std::string_view principal,
                            std::string_view account, std::string_view action,
                            std::string_view resource);

// With signatures checked, the Deny statements of the policies of every
// table, index and stream the request names: AccessDeniedException as
// DynamoDB words it when one applies to the configured key's principal.
Api_Error resource_policy_enforce(Op_Context* ctx, simdjson::dom::object request);
