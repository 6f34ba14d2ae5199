// Contributor insights: UpdateContributorInsights, DescribeContributorInsights
// and ListContributorInsights. On DynamoDB the setting makes CloudWatch
// Contributor Insights rules that count the most accessed and throttled
// keys; there is no CloudWatch here, so the setting, its status and its
// rules' names are kept in the table's definition and described, and no
// data is gathered anywhere.
#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ops/table_support.h"

using simdjson::dom::object;

namespace {

constexpr std::string_view insights_actions[] = {"ENABLE", "DISABLE"};
constexpr std::string_view insights_modes[] = {"ACCESSED_AND_THROTTLED_KEYS", "THROTTLED_KEYS"};
constexpr std::string_view default_mode = "ACCESSED_AND_THROTTLED_KEYS";
constexpr int64_t list_insights_max = 100;  // MaxResults of ListContributorInsights, and its default

std::optional<std::string_view> read_index_name(Request_Reader* r, object request) {
  const std::optional<std::string_view> index = request_string(r, request, "IndexName");
  if (index) {
    shape_check_length(&r->shape, *index, "indexName", table_name_min, table_name_max);
    shape_check_name_pattern(&r->shape, *index, "indexName");
  }
  return index;
}

const Insights_Def* insights_find(const Table_Def& def, std::string_view index) {
  for (const Insights_Def& i : def.features.insights) {
    if (i.index == index) return &i;
  }
  return nullptr;
}

// The index a request names must be one of the table's global indexes.
Api_Error index_check(Op_Context* ctx, const Table_Def& def, std::optional<std::string_view> index) {
  if (!index) return {};
  const Index_Def* found = table_index_find(def, *index);
  if (found == nullptr || !found->global) {
    return api_error(Api_Error_Type::Resource_Not_Found,
                     api_message(ctx->alloc, {"Requested resource not found: Index: ", *index,
                                              " not found for table: ", def.name}));
  }
  return {};
}

// The rules DynamoDB names for an enabled setting: partition key (PK) and,
// with a sort key, partition and sort key (SK), each counting consumed
// capacity (C, unless only throttled keys are tracked) and throttles (T).
void rules_write(Json_Writer* w, const Table_Def& def, const Insights_Def& i) {
  bool sorted = def.key.sort.has_value();
  std::string subject = def.name;
  if (!i.index.empty()) {
    subject += "-" + i.index;
    const Index_Def* index = table_index_find(def, i.index);
    sorted = index != nullptr && index->key.sort.has_value();
  }
  const std::string suffix = "-" + subject + "-" + std::to_string(i.rule_ms);
  json_key(w, "ContributorInsightsRuleList");
  json_array_begin(w);
  const bool consumed = i.mode != "THROTTLED_KEYS";
  for (std::string_view kind : {"PKC", "SKC", "PKT", "SKT"}) {
    if (kind[0] == 'S' && !sorted) continue;
    if (kind[2] == 'C' && !consumed) continue;
    json_string(w, "DynamoDBContributorInsights-" + std::string(kind) + suffix);
  }
  json_array_end(w);
}

}  // namespace

Api_Error op_update_contributor_insights(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  const std::optional<std::string_view> index = read_index_name(&r, request);
  const std::optional<std::string_view> action =
      request_string(&r, request, "ContributorInsightsAction");
  if (!action) {
    shape_error_add_null(&r.shape, "contributorInsightsAction");
  } else {
    shape_check_enum(&r.shape, *action, "contributorInsightsAction", insights_actions);
  }
  const std::optional<std::string_view> mode =
      request_string(&r, request, "ContributorInsightsMode");
  if (mode) shape_check_enum(&r.shape, *mode, "contributorInsightsMode", insights_modes);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;

  std::lock_guard lock(table_change_mutex);
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  if (Api_Error e = index_check(ctx, *table, index); !api_ok(e)) return e;
  const bool enable = *action == "ENABLE";
  const std::string_view key = index.value_or(std::string_view());
  Table_Def def = *table;
  Insights_Def* setting = nullptr;
  for (Insights_Def& i : def.features.insights) {
    if (i.index == key) setting = &i;
  }
  if (setting == nullptr) {
    def.features.insights.push_back(Insights_Def{std::string(key), false, {}, 0, 0});
    setting = &def.features.insights.back();
  }
  if (enable) {
    if (!setting->enabled) setting->rule_ms = static_cast<int64_t>(ctx->now * 1000);
    setting->mode = std::string(mode.value_or(default_mode));
  }
  setting->enabled = enable;
  setting->updated = ctx->now;
  const std::string reply_mode = setting->mode;
  Table_Ref replaced;
  if (Api_Error e = definition_replace(ctx, std::move(def), *name, &replaced); !api_ok(e)) {
    return e;
  }
  json_object_begin(reply);
  json_key(reply, "TableName");
  json_string(reply, table->name);
  if (index) {
    json_key(reply, "IndexName");
    json_string(reply, *index);
  }
  json_key(reply, "ContributorInsightsStatus");
  json_string(reply, enable ? "ENABLING" : "DISABLING");
  if (enable) {
    json_key(reply, "ContributorInsightsMode");
    json_string(reply, reply_mode);
  }
  json_object_end(reply);
  return {};
}

Api_Error op_describe_contributor_insights(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  const std::optional<std::string_view> name = read_table_name(&r, request);
  const std::optional<std::string_view> index = read_index_name(&r, request);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  Table_Ref table;
  if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
  if (Api_Error e = index_check(ctx, *table, index); !api_ok(e)) return e;
  const Insights_Def* setting = insights_find(*table, index.value_or(std::string_view()));
  json_object_begin(reply);
  json_key(reply, "TableName");
  json_string(reply, table->name);
  if (index) {
    json_key(reply, "IndexName");
    json_string(reply, *index);
  }
  const bool enabled = setting != nullptr && setting->enabled;
  if (enabled) rules_write(reply, *table, *setting);
  json_key(reply, "ContributorInsightsStatus");
  json_string(reply, enabled ? "ENABLED" : "DISABLED");
  if (setting != nullptr) {
    json_key(reply, "LastUpdateDateTime");
    json_epoch(reply, setting->updated);
  }
  if (enabled) {
    json_key(reply, "ContributorInsightsMode");
    json_string(reply, setting->mode);
  }
  json_object_end(reply);
  return {};
}

// Every table's and index's setting that has been enabled, in table name
// order and then the table before its indexes; the NextToken is the last
// summary's "table/index".
Api_Error op_list_contributor_insights(Op_Context* ctx, object request, Json_Writer* reply) {
  Request_Reader r = request_reader_init(ctx->alloc);
  std::optional<std::string_view> name = request_string(&r, request, "TableName");
  if (name) table_name_check(&r.shape, *name, "tableName");
  const std::optional<std::string_view> token = request_string(&r, request, "NextToken");
  const std::optional<int64_t> max = request_integer(&r, request, "MaxResults");
  if (max) shape_check_range(&r.shape, *max, "maxResults", INT32_MIN, list_insights_max);
  if (Api_Error e = request_result(&r); !api_ok(e)) return e;
  const size_t limit = max && *max > 0 ? static_cast<size_t>(*max) : list_insights_max;

  std::vector<Table_Ref> tables;
  if (name) {
    Table_Ref table;
    if (Api_Error e = table_find_or_error_naming(ctx, *name, &table); !api_ok(e)) return e;
    tables.push_back(table);
  } else {
    bool more = true;
    std::string after;
    while (more) {
      for (const std::string& n : catalog_list(&ctx->engine->catalog, after, 1000, &more)) {
        if (Table_Ref t = catalog_find(&ctx->engine->catalog, n)) tables.push_back(t);
        after = n;
      }
    }
  }
  std::string_view token_table, token_index;
  if (token) {
    const size_t slash = token->find('/');
    if (slash == std::string_view::npos) {
      return validation_error("Invalid NextToken");
    }
    token_table = token->substr(0, slash);
    token_index = token->substr(slash + 1);
  }
  json_object_begin(reply);
  json_key(reply, "ContributorInsightsSummaries");
  json_array_begin(reply);
  size_t written = 0;
  std::string last;
  bool more = false;
  for (const Table_Ref& t : tables) {
    std::vector<const Insights_Def*> settings;
    for (const Insights_Def& i : t->features.insights) {
      // The setting of an index deleted since is gone with it.
      if (!i.index.empty() && table_index_find(*t, i.index) == nullptr) continue;
      settings.push_back(&i);
    }
    std::sort(settings.begin(), settings.end(),
              [](const Insights_Def* a, const Insights_Def* b) { return a->index < b->index; });
    for (const Insights_Def* i : settings) {
      if (token && std::pair<std::string_view, std::string_view>(t->name, i->index) <=
                       std::pair<std::string_view, std::string_view>(token_table, token_index)) {
        continue;
      }
      if (written == limit) {
        more = true;
        break;
      }
      json_object_begin(reply);
      json_key(reply, "TableName");
      json_string(reply, t->name);
      if (!i->index.empty()) {
        json_key(reply, "IndexName");
        json_string(reply, i->index);
      }
      json_key(reply, "ContributorInsightsStatus");
      json_string(reply, i->enabled ? "ENABLED" : "DISABLED");
      if (i->enabled) {
        json_key(reply, "ContributorInsightsMode");
        json_string(reply, i->mode);
      }
      json_object_end(reply);
      ++written;
      last = t->name + "/" + i->index;
    }
    if (more) break;
  }
  json_array_end(reply);
  if (more) {
    json_key(reply, "NextToken");
    json_string(reply, last);
  }
  json_object_end(reply);
  return {};
}
