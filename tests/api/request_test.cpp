// Tests of request parsing and the typed member readers: the exact
// SerializationException for each kind of body that is not one JSON object,
// the reading (and refusal) of each JSON type by each reader, the precedence
// of serialization errors over shape errors, and no heap allocation per
// request once the thread's parser is warm.
#include "api/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory_resource>
#include <new>
#include <string>

namespace {

std::atomic<uint64_t> heap_allocations{0};

// Called through pointers the compiler cannot see through, so it does not
// pair the replaced operators below with malloc and free.
void* (*volatile heap_alloc)(std::size_t) = std::malloc;
void (*volatile heap_free)(void*) = std::free;

}  // namespace

// Every heap allocation of this test binary through new is counted. The
// nothrow form is replaced too, since the same delete frees what it gives.
void* operator new(std::size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = heap_alloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return heap_alloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { heap_free(p); }
void operator delete(void* p, std::size_t) noexcept { heap_free(p); }

namespace {

using namespace std::literals;

struct Parse_Case {
  std::string_view body;
  Api_Error_Type type;  // None when the body is accepted
  std::string_view message;
};

void PrintTo(const Parse_Case& c, std::ostream* os) { *os << testing::PrintToString(c.body); }

constexpr Parse_Case parse_cases[] = {
    {"{}", Api_Error_Type::None, ""},
    {" \r\n\t{\"a\":1} \n", Api_Error_Type::None, ""},
    {"", Api_Error_Type::Serialization, ""},
    {"  \n ", Api_Error_Type::Serialization, ""},
    {"[]", Api_Error_Type::Serialization, ""},
    {"[{\"TableName\":\"t\"}]", Api_Error_Type::Serialization, ""},
    {"null", Api_Error_Type::Serialization, "Request payload does not contain the input model"},
    {"\"x\"", Api_Error_Type::Serialization, "Unexpected value type in payload"},
    {"5", Api_Error_Type::Serialization, "Unexpected value type in payload"},
    {"true", Api_Error_Type::Serialization, "Unexpected value type in payload"},
    {"not json", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 1"},
    {"{\"a\":1,}", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 7"},
    {"{\"a\" 1}", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 5"},
    {"{} x", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 3"},
    {"{}{}", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 2"},
    {"{\"a\":01}", Api_Error_Type::Serialization, "Unexpected Character in input string at byte 6"},
    {"{\"a\":\"\x01\"}", Api_Error_Type::Serialization,
     "Unexpected Character in input string at byte 6"},
    {"{\"a\":\"\\x\"}", Api_Error_Type::Serialization,
     "Unexpected Character in input string at byte 7"},
    {"{\"a\":tru}", Api_Error_Type::Serialization,
     "Unexpected Character in input string at byte 8"},
    {"{\"a\":", Api_Error_Type::Serialization, "Unexpected end of payload"},
    {"{\"a\":\"x", Api_Error_Type::Serialization, "Unexpected end of payload"},
    {"{\"a\":[1,2", Api_Error_Type::Serialization, "Unexpected end of payload"},
    {"{\"a\":1.", Api_Error_Type::Serialization, "Unexpected end of payload"},
    {"{\"a\":1,\"a\":2}", Api_Error_Type::Serialization, "Duplicate key found in payload"},
    // Not UTF-8, a lone surrogate, an integer past 64 bits: refused without a text.
    {"{\"a\":\"\xFF\"}", Api_Error_Type::Serialization, ""},
    {"{\"a\":\"\\ud800\"}", Api_Error_Type::Serialization, ""},
    {"{\"a\":123456789012345678901234567890}", Api_Error_Type::Serialization, ""},
    {"{\"a\":\"\\ud83d\\ude00\",\"b\":-0.5e-3,\"c\":[true,false,null,{}]}", Api_Error_Type::None,
     ""},
};

class Request_Parse : public testing::TestWithParam<Parse_Case> {};

TEST_P(Request_Parse, Table) {
  const Parse_Case& c = GetParam();
  std::pmr::monotonic_buffer_resource arena;
  simdjson::dom::object root;
  const Api_Error e = request_parse(c.body, &arena, &root);
  EXPECT_EQ(e.type, c.type);
  EXPECT_EQ(e.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Request_Parse, testing::ValuesIn(parse_cases));

// Large objects check duplicate names by sorting; both ways must agree.
TEST(Request_Parse_Keys, DuplicatesInLargeObjects) {
  std::pmr::monotonic_buffer_resource arena;
  std::string body = "{";
  for (int i = 0; i < 100; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  simdjson::dom::object root;
  EXPECT_TRUE(api_ok(request_parse(body + "\"k100\":0}", &arena, &root)));
  EXPECT_EQ(root.size(), 101u);
  EXPECT_EQ(request_parse(body + "\"k57\":0}", &arena, &root).message,
            "Duplicate key found in payload");
}

// A value of each JSON type, read by each reader.
struct Read_Case {
  std::string_view value;  // the JSON of member "v"
  std::string_view as_string, as_bool, as_integer, as_long, as_object, as_array;
};

void PrintTo(const Read_Case& c, std::ostream* os) { *os << c.value; }

// "=x" means the read gave x; anything else is the SerializationException's
// message ("" for one without a message); "absent" means nullopt, no error.
constexpr Read_Case read_cases[] = {
    {R"("text")", "=text", "Unexpected token received from parser",
     "STRING_VALUE cannot be converted to Integer", "STRING_VALUE cannot be converted to Long",
     "Unexpected field type", "Unexpected field type"},
    {R"("true")", "=true", "=true", "STRING_VALUE cannot be converted to Integer",
     "STRING_VALUE cannot be converted to Long", "Unexpected field type", "Unexpected field type"},
    {R"(12)", "NUMBER_VALUE cannot be converted to String",
     "NUMBER_VALUE cannot be converted to Boolean", "=12", "=12", "Unexpected field type",
     "Unexpected field type"},
    {R"(-2147483648)", "NUMBER_VALUE cannot be converted to String",
     "NUMBER_VALUE cannot be converted to Boolean", "=-2147483648", "=-2147483648",
     "Unexpected field type", "Unexpected field type"},
    {R"(2147483648)", "NUMBER_VALUE cannot be converted to String",
     "NUMBER_VALUE cannot be converted to Boolean",
     "Numeric value (2147483648) out of range of Integer", "=2147483648", "Unexpected field type",
     "Unexpected field type"},
    {R"(18446744073709551615)", "NUMBER_VALUE cannot be converted to String",
     "NUMBER_VALUE cannot be converted to Boolean",
     "Numeric value (18446744073709551615) out of range of Integer",
     "Numeric value (18446744073709551615) out of range of Long", "Unexpected field type",
     "Unexpected field type"},
    {R"(1.5)", "DECIMAL_VALUE cannot be converted to String",
     "DECIMAL_VALUE cannot be converted to Boolean", "DECIMAL_VALUE cannot be converted to Integer",
     "DECIMAL_VALUE cannot be converted to Long", "Unexpected field type", "Unexpected field type"},
    {R"(true)", "TRUE_VALUE cannot be converted to String", "=true",
     "TRUE_VALUE cannot be converted to Integer", "TRUE_VALUE cannot be converted to Long",
     "Unexpected field type", "Unexpected field type"},
    {R"(false)", "FALSE_VALUE cannot be converted to String", "=false",
     "FALSE_VALUE cannot be converted to Integer", "FALSE_VALUE cannot be converted to Long",
     "Unexpected field type", "Unexpected field type"},
    {R"({"a":1})", "Start of structure or map found where not expected",
     "Start of structure or map found where not expected",
     "Start of structure or map found where not expected",
     "Start of structure or map found where not expected", "=object",
     "Start of structure or map found where not expected"},
    {R"([1])", "Start of list found where not expected", "Start of list found where not expected",
     "Start of list found where not expected", "Start of list found where not expected",
     "Start of list found where not expected", "=array"},
    {R"(null)", "absent", "absent", "absent", "absent", "absent", "absent"},
};

class Request_Read : public testing::TestWithParam<Read_Case> {
 protected:
  std::pmr::monotonic_buffer_resource arena;
  simdjson::dom::object root;
  Request_Reader reader = request_reader_init(&arena);

  void SetUp() override {
    const std::string body = "{\"v\":" + std::string(GetParam().value) + "}";
    ASSERT_TRUE(api_ok(request_parse(body, &arena, &root)));
  }

  // What one read did, in the table's notation; clears the reader.
  template <class T>
  std::string outcome(const std::optional<T>& got) {
    const Api_Error e = reader.error;
    reader = request_reader_init(&arena);
    if (got) {
      EXPECT_TRUE(api_ok(e));
      if constexpr (std::is_same_v<T, std::string_view>) return "=" + std::string(*got);
      if constexpr (std::is_same_v<T, bool>) return *got ? "=true" : "=false";
      if constexpr (std::is_same_v<T, int64_t>) return "=" + std::to_string(*got);
      if constexpr (std::is_same_v<T, simdjson::dom::object>) return "=object";
      if constexpr (std::is_same_v<T, simdjson::dom::array>) return "=array";
    }
    if (api_ok(e)) return "absent";
    EXPECT_EQ(e.type, Api_Error_Type::Serialization);
    return std::string(e.message);
  }
};

TEST_P(Request_Read, EachReader) {
  const Read_Case& c = GetParam();
  EXPECT_EQ(outcome(request_string(&reader, root, "v")), c.as_string);
  EXPECT_EQ(outcome(request_bool(&reader, root, "v")), c.as_bool);
  EXPECT_EQ(outcome(request_integer(&reader, root, "v")), c.as_integer);
  EXPECT_EQ(outcome(request_integer(&reader, root, "v", Json_Integer::Long)), c.as_long);
  EXPECT_EQ(outcome(request_object(&reader, root, "v")), c.as_object);
  EXPECT_EQ(outcome(request_array(&reader, root, "v")), c.as_array);
  // An absent member is absent for every reader.
  EXPECT_EQ(outcome(request_string(&reader, root, "V")), "absent");
}

INSTANTIATE_TEST_SUITE_P(Values, Request_Read, testing::ValuesIn(read_cases));

TEST(Request_Read_Slot, ScalarWhereAStructureBelongsInAList) {
  std::pmr::monotonic_buffer_resource arena;
  simdjson::dom::object root;
  ASSERT_TRUE(api_ok(request_parse(R"({"v":["x",{"a":1}]})", &arena, &root)));
  Request_Reader reader = request_reader_init(&arena);
  const auto list = request_array(&reader, root, "v");
  ASSERT_TRUE(list);
  auto it = list->begin();
  EXPECT_FALSE(request_as_object(&reader, *it, Json_Slot::Element));
  EXPECT_EQ(reader.error.message, "Unexpected value type in payload");
  ++it;
  EXPECT_TRUE(request_as_object(&reader, *it, Json_Slot::Element));
}

TEST(Request_Result, SerializationErrorBeatsShapeErrors) {
  std::pmr::monotonic_buffer_resource arena;
  simdjson::dom::object root;
  ASSERT_TRUE(api_ok(request_parse(R"({"TableName":"a","Limit":"x","Other":1})", &arena, &root)));
  Request_Reader reader = request_reader_init(&arena);
  const auto name = request_string(&reader, root, "TableName");
  ASSERT_TRUE(name);
  shape_check_length(&reader.shape, *name, "tableName", 3, 255);
  EXPECT_EQ(request_result(&reader).type, Api_Error_Type::Validation);
  EXPECT_FALSE(request_integer(&reader, root, "Limit"));
  EXPECT_FALSE(request_string(&reader, root, "Other"));  // a second one does not replace the first
  const Api_Error e = request_result(&reader);
  EXPECT_EQ(e.type, Api_Error_Type::Serialization);
  EXPECT_EQ(e.message, "STRING_VALUE cannot be converted to Integer");
}

// The readers keep pointing into the DOM, which lives until the next parse.
TEST(Request_Parse_Memory, WarmThreadDoesNotAllocate) {
  std::string body = R"({"TableName":"orders","Item":{"pk":{"S":"a"},"n":{"N":"1.5"}},)"
                     R"("ReturnValues":"ALL_OLD","Pad":")" +
                     std::string(900, 'x') + "\"}";
  char buffer[64 << 10];
  for (int round = 0; round < 3; ++round) {
    std::pmr::monotonic_buffer_resource arena(buffer, sizeof buffer,
                                              std::pmr::null_memory_resource());
    const uint64_t before = heap_allocations.load();
    simdjson::dom::object root;
    ASSERT_TRUE(api_ok(request_parse(body, &arena, &root)));
    Request_Reader reader = request_reader_init(&arena);
    EXPECT_EQ(request_string(&reader, root, "ReturnValues"), "ALL_OLD");
    EXPECT_TRUE(request_object(&reader, root, "Item"));
    if (round > 0) {
      EXPECT_EQ(heap_allocations.load() - before, 0u) << "round " << round;
    }
  }
}

// The parser grows for a large body and gives memory back after it.
TEST(Request_Parse_Memory, LargeBodyThenSmall) {
  std::pmr::monotonic_buffer_resource arena;
  simdjson::dom::object root;
  const std::string large = "{\"a\":\"" + std::string(6 << 20, 'y') + "\"}";
  ASSERT_TRUE(api_ok(request_parse(large, &arena, &root)));
  Request_Reader reader = request_reader_init(&arena);
  EXPECT_EQ(request_string(&reader, root, "a")->size(), size_t{6} << 20);
  ASSERT_TRUE(api_ok(request_parse(R"({"b":2})", &arena, &root)));
  EXPECT_EQ(request_integer(&reader, root, "b"), 2);
}

}  // namespace
