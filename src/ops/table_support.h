// What the table operations share (tables.cpp, table_tags.cpp,
// table_settings.cpp): the members of CreateTable and UpdateTable as read in
// the shape pass (table_input.cpp), the rules between them that build a
// definition (table_rules.cpp), and the small helpers of their replies.
//
// Conventions: views in the *_Input records point into the request's JSON or
// its arena and die with the request; every function that can fail returns
// an Api_Error, empty on success, and leaves its output unspecified on
// failure.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"
#include "engine/indexes.h"
#include "ops/ops.h"
#include "ops/table_description.h"
#include "ops/vector_indexes.h"

constexpr size_t max_local_indexes = 5;           // local secondary indexes of one table
constexpr size_t max_global_indexes = 20;         // global secondary indexes of one table
constexpr size_t max_projected_attributes = 100;  // NonKeyAttributes summed over the indexes
constexpr size_t max_non_key_per_index = 20;      // NonKeyAttributes of one index (the shape)
constexpr size_t max_tags = 50;                   // tags of one table
constexpr size_t attribute_name_max = 255;        // key attribute and TTL attribute names
constexpr size_t tag_key_max = 128;
constexpr size_t tag_value_max = 256;
constexpr size_t resource_arn_max = 1283;
constexpr int64_t list_tables_max = 100;         // Limit of ListTables, and its default
constexpr int64_t account_max_capacity = 80000;  // DescribeLimits, per account and kind
constexpr int64_t table_max_capacity = 40000;    // DescribeLimits, per table and kind
constexpr int64_t endpoint_cache_minutes = 1440;

constexpr std::string_view invalid = "One or more parameter values were invalid: ";
constexpr std::string_view key_types[] = {"HASH", "RANGE"};
constexpr std::string_view scalar_types[] = {"B", "N", "S"};  // in the service's order
constexpr std::string_view projection_types[] = {"ALL", "KEYS_ONLY", "INCLUDE"};
constexpr std::string_view billing_modes[] = {"PROVISIONED", "PAY_PER_REQUEST"};
constexpr std::string_view stream_view_types[] = {"NEW_IMAGE", "OLD_IMAGE", "NEW_AND_OLD_IMAGES",
                                                  "KEYS_ONLY"};
constexpr std::string_view sse_types[] = {"AES256", "KMS"};
constexpr std::string_view table_classes[] = {"STANDARD", "STANDARD_INFREQUENT_ACCESS"};

// Serialises the read-modify-replace of existing definitions: two concurrent
// changes must not both start from the same definition and lose one
// another's change.
extern std::mutex table_change_mutex;

// ---- the members, as read in the shape pass ----

struct Key_Element_Input {
  std::optional<std::string_view> name;
  std::optional<std::string_view> type;  // KeyType or AttributeType
};

struct Key_List_Input {
  bool present = false;
  std::vector<Key_Element_Input> elements;
};

struct Throughput_Input {
  bool present = false;
  std::optional<int64_t> read;
  std::optional<int64_t> write;
};

struct Projection_Input {
  bool present = false;
  std::optional<std::string_view> type;
  bool non_key_present = false;
  std::vector<std::string_view> non_key;
};

struct Index_Input {
  std::optional<std::string_view> name;
  Key_List_Input key;
  Projection_Input projection;
  Throughput_Input throughput;
};

// One element of UpdateTable's GlobalSecondaryIndexUpdates.
struct Index_Update_Input {
  enum class Kind : uint8_t { None, Create, Update, Delete } kind = Kind::None;
  size_t actions = 0;  // of Create, Update, Delete given
  Index_Input index;   // Create: everything; Update: the name and throughput; Delete: the name
};

struct Stream_Input {
  bool present = false;
  std::optional<bool> enabled;
  std::optional<std::string_view> view_type;
};

struct Tag_Input {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
};

struct Create_Input {
  Key_List_Input definitions;
  std::optional<std::string_view> name;
  Key_List_Input key;
  bool local_present = false;
  std::vector<Index_Input> local;
  bool global_present = false;
  std::vector<Index_Input> global;
  bool vector_present = false;
  std::vector<Vector_Index_Input> vector;
  std::optional<std::string_view> billing_mode;
  Throughput_Input throughput;
  Stream_Input stream;
  std::vector<Tag_Input> tags;
  std::optional<std::string_view> table_class;
  std::optional<bool> deletion_protection;
  std::optional<std::string_view> resource_policy;  // ResourcePolicy, checked by resource_policy.h
};

// What an UpdateTable's index updates do besides changing the definition.
struct Index_Changes {
  std::optional<Index_Def> created;  // published CREATING, then backfilled
  std::optional<Index_Def> deleted;  // its entries removed once no writer uses it
};

// ---- helpers, readers and rules ----

Api_Error internal_error();

std::string_view digits(std::pmr::memory_resource* alloc, int64_t v);

// "<list>.<i+1>.member<rest>": DynamoDB counts list elements from 1.
std::string_view element_path(std::pmr::memory_resource* alloc, std::string_view list, size_t i,
                              std::string_view rest = {});

std::string_view join_path(std::pmr::memory_resource* alloc, std::string_view a,
                           std::string_view b);

// "[a, b, c]", as DynamoDB lists names in its messages.
std::string_view name_list(std::pmr::memory_resource* alloc, std::vector<std::string> names);

// A random (version 4) UUID, the TableId of a new table.
std::string uuid_v4();

// A stream label: a UTC time to the millisecond, "2026-12-23T13:01:02.345".
// The milliseconds are cut, not rounded, so a label never names the second
// before its own.
std::string stream_label_of(int64_t epoch_millis);

// The epoch milliseconds a label names; nullopt for a text of another form.
std::optional<int64_t> stream_label_millis(std::string_view label);

// The label of a new stream of the table: the request's time, made later
// than the label of every stream the name has had. The label is the
// stream's ARN, so a stream disabled and enabled again, or a table deleted
// and made again, within one millisecond would otherwise take the ARN of
// the stream before it, whose records could then no longer be read.
std::string stream_label(const Op_Context* ctx, std::string_view table_name);

// Renders a KeySchema list for a length violation: DynamoDB prints the list
// it read.
std::string_view key_list_value(std::pmr::memory_resource* alloc, const Key_List_Input& list);

// Reads a list of {AttributeName, <type_member>} structures at `path`.
// `type_member` is "KeyType" (a key schema, of 1 to `max_key_elements`) or
// "AttributeType" (definitions).
void read_key_list(Request_Reader* r, simdjson::dom::object parent, std::string_view member,
                   std::string_view path, bool key_schema, Key_List_Input* out,
                   size_t max_key_elements = 2);

void read_throughput(Request_Reader* r, simdjson::dom::object parent, std::string_view path,
                     Throughput_Input* out);

// Reads one index's definition (an element of CreateTable's index lists, or
// the Create of an UpdateTable index update) at `base`.
void read_index(Request_Reader* r, simdjson::dom::object o, std::string_view base, bool global,
                Index_Input* out);

void read_indexes(Request_Reader* r, simdjson::dom::object parent, std::string_view member,
                  std::string_view path, bool global, std::vector<Index_Input>* out, bool* present);

void read_index_updates(Request_Reader* r, simdjson::dom::array list,
                        std::vector<Index_Update_Input>* out);

void read_stream(Request_Reader* r, simdjson::dom::object parent, Stream_Input* out);

bool read_sse(Request_Reader* r, simdjson::dom::object parent);

// Reads Tags (a list of {Key, Value}); false when absent.
bool read_tags(Request_Reader* r, simdjson::dom::object parent, std::vector<Tag_Input>* out);

// Reads the TableName every table operation names, checking its shape.
std::optional<std::string_view> read_table_name(Request_Reader* r, simdjson::dom::object request,
                                                bool allow_arn = true);

// The structure of a key schema whose shape passed: HASH first, RANGE second,
// two different names. With `multi` (a global index's), up to four HASH
// attributes and then up to four RANGE ones, all of different names.
Api_Error key_schema_check(const Key_List_Input& key, bool multi = false);

const Key_Element* definition_find(const std::vector<Key_Element>& definitions,
                                   std::string_view name);

// The key schema over the definitions, or false when a key attribute has
// none. The HASH elements give the partition key, the RANGE ones the sort key.
bool key_schema_build(const Key_List_Input& key, const std::vector<Key_Element>& definitions,
                      Key_Schema* out);

std::vector<std::string> definition_names(const std::vector<Key_Element>& definitions);

Api_Error index_key_undefined(Op_Context* ctx, const Key_List_Input& key,
                              const std::vector<Key_Element>& definitions);

Api_Error projection_build(Op_Context* ctx, const Projection_Input& input, Projection* out);

Api_Error create_input_read(Op_Context* ctx, simdjson::dom::object request, Create_Input* in);

// Checks an index's key schema and builds it; `what` names the index kind in
// the failure of a shared check.
Api_Error index_key_build(Op_Context* ctx, const Index_Input& index,
                          const std::vector<Key_Element>& definitions, Index_Def* out);

// The rules of CreateTable between members, building the definition.
Api_Error create_definition_build(Op_Context* ctx, const Create_Input& in, Table_Def* def);

Api_Error invalid_resource_arn(Op_Context* ctx, std::string_view arn);

// The table of a tag operation's ResourceArn, with DynamoDB's answers for an
// ARN that is malformed (ValidationException), of another service or account
// (AccessDeniedException) or of no table (ResourceNotFoundException).
Api_Error resource_table_find(Op_Context* ctx, std::string_view arn, std::string_view operation,
                              Table_Ref* out);

std::optional<std::string_view> read_resource_arn(Request_Reader* r, simdjson::dom::object request);

// Publishes a changed definition; the replaced one must still be live.
Api_Error definition_replace(Op_Context* ctx, Table_Def def, std::string_view requested_name,
                             Table_Ref* replaced, const Catalog_Extra_Keys& extra = {});

// Closes the stream `old` had enabled once its table no longer writes to it
// (a new definition without it, or none, is published): every write that
// read the old definition under its item lock is over after the drain.
Api_Error stream_close_drained(Op_Context* ctx, const Table_Def& old);

Api_Error reply_description(Op_Context* ctx, std::string_view member, const Table_Def& def,
                            Table_Status status, Json_Writer* reply);

// The day of an epoch time, for NumberOfDecreasesToday.
int64_t utc_day(double seconds);

// Sets new capacity units, keeping the increase and decrease bookkeeping.
void throughput_set(Throughput* t, int64_t read, int64_t write, double now);

// The attribute definitions a definition needs: those of its keys and its
// indexes' keys, from `given` (the request's) or else the old definitions.
Api_Error definitions_rebuild(Op_Context* ctx, const Key_List_Input& given, Table_Def* def);

// GlobalSecondaryIndexUpdates against the live definition `table`: checks
// every rule and applies the updates to `def` (the successor, whose billing
// mode is already the new one).
Api_Error index_updates_apply(Op_Context* ctx, const Table_Def& table,
                              const Key_List_Input& definitions,
                              const std::vector<Index_Update_Input>& updates, Table_Def* def,
                              Index_Changes* changes);
