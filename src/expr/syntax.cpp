// The tokenizer and the recursive-descent parser of all five kinds of
// expression, the placeholder bookkeeping of a request, the path checks that
// refuse overlapping paths, and the printer that turns a tree back into text.
//
// The tokenizer (built from the pieces in lexer.h, which PartiQL shares)
// makes the whole token array first, so a syntax error can name the token
// and its neighbours as DynamoDB does: near is the text from the token
// before the offending one to the token after it. The parser climbs a
// precedence table for AND and OR (as Lua's subexpr does) with NOT as a
// prefix above them; comparisons, BETWEEN and IN are single predicates over
// operands, which cannot hold conditions. Recursion is bounded: every level
// of nesting needs an operator, and operators are counted as they are read
// and refused past max_expression_operators.
//
// Errors come in two classes. A syntax error stops the parse at once. Any
// other refusal (a reserved word, an undefined placeholder, a wrong operand
// type...) is remembered, the first one in reading order, and reported only
// when the whole text has parsed, as DynamoDB reports syntax first.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "expr/expr_internal.h"
#include "expr/lexer.h"

std::string_view expr_kind_name(Expr_Kind kind) {
  switch (kind) {
    case Expr_Kind::Condition:
      return "ConditionExpression";
    case Expr_Kind::Filter:
      return "FilterExpression";
    case Expr_Kind::Key_Condition:
      return "KeyConditionExpression";
    case Expr_Kind::Projection:
      return "ProjectionExpression";
    case Expr_Kind::Update:
      return "UpdateExpression";
    case Expr_Kind::Search_Condition:
      return "SearchConditionExpression";
  }
  return "Expression";
}

// ---- placeholders ----

Expr_Placeholders expr_placeholders_make(std::span<const Expr_Name> names,
                                         std::span<const Expr_Value> values,
                                         std::pmr::memory_resource* alloc) {
  Expr_Placeholders p;
  p.names = names;
  p.values = values;
  p.name_used = arena_array<bool>(alloc, names.size());
  p.value_used = arena_array<bool>(alloc, values.size());
  return p;
}

namespace {

bool placeholder_syntax(std::string_view key, char lead) {
  return key.size() >= 2 && key[0] == lead && lex_run_end(key, 1, lex_is_word_char) == key.size();
}

}  // namespace

std::string_view expr_placeholders_check(const Expr_Placeholders& p,
                                         std::pmr::memory_resource* alloc) {
  for (const Expr_Name& n : p.names)
    if (!placeholder_syntax(n.placeholder, '#'))
      return arena_join(alloc,
                        {"ExpressionAttributeNames contains invalid key: Syntax error; key: \"",
                         n.placeholder, "\""});
  for (const Expr_Value& v : p.values)
    if (!placeholder_syntax(v.placeholder, ':'))
      return arena_join(alloc,
                        {"ExpressionAttributeValues contains invalid key: Syntax error; key: \"",
                         v.placeholder, "\""});
  return {};
}

std::string_view expr_placeholders_unused(const Expr_Placeholders& p,
                                          std::pmr::memory_resource* alloc) {
  if (!p.value_fault.empty()) return p.value_fault;
  const auto list = [&](std::string_view head, auto entries, const bool* used) {
    // Nearly every request uses all it names: no message to build then.
    size_t unused = 0;
    while (unused < entries.size() && used[unused]) ++unused;
    if (unused == entries.size()) return std::string_view();
    std::pmr::string text(alloc);
    text += head;
    bool first = true;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (used[i]) continue;
      if (!first) text += ", ";
      text += entries[i].placeholder;
      first = false;
    }
    if (first) return std::string_view();
    text += '}';
    return arena_text(alloc, text);
  };
  std::string_view e =
      list("Value provided in ExpressionAttributeNames unused in expressions: keys: {", p.names,
           p.name_used);
  if (!e.empty()) return e;
  return list("Value provided in ExpressionAttributeValues unused in expressions: keys: {",
              p.values, p.value_used);
}

// ---- tokens ----

namespace {

enum class Tok : uint8_t {
  End,
  Name,               // attribute or function name (or a run of digits and letters)
  Number,             // digits only: a list index
  Name_Placeholder,   // #n
  Value_Placeholder,  // :v
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  L_Paren,
  R_Paren,
  L_Bracket,
  R_Bracket,
  Comma,
  Dot,
  Plus,
  Minus,
  Kw_And,
  Kw_Or,
  Kw_Not,
  Kw_Between,
  Kw_In,
  Kw_Set,
  Kw_Remove,
  Kw_Add,
  Kw_Delete,  // keywords in update expressions only
  Invalid,    // a character the language has no use for
};

using Token = Lex_Token<Tok>;

Tok keyword_kind(std::string_view word, bool update) {
  static constexpr struct {
    std::string_view word;
    Tok kind;
    bool update_only;
  } keywords[] = {
      {"AND", Tok::Kw_And, false},      {"OR", Tok::Kw_Or, false},
      {"NOT", Tok::Kw_Not, false},      {"BETWEEN", Tok::Kw_Between, false},
      {"IN", Tok::Kw_In, false},        {"SET", Tok::Kw_Set, true},
      {"REMOVE", Tok::Kw_Remove, true}, {"ADD", Tok::Kw_Add, true},
      {"DELETE", Tok::Kw_Delete, true},
  };
  for (const auto& k : keywords) {
    if ((update || !k.update_only) && lex_equal_ignore_case(word, k.word)) return k.kind;
  }
  return Tok::Name;
}

constexpr Lex_Symbol<Tok> symbol_rows[] = {
    {"=", Tok::Eq},        {"<>", Tok::Ne},       {"<=", Tok::Le},     {"<", Tok::Lt},
    {">=", Tok::Ge},       {">", Tok::Gt},        {"(", Tok::L_Paren}, {")", Tok::R_Paren},
    {"[", Tok::L_Bracket}, {"]", Tok::R_Bracket}, {",", Tok::Comma},   {".", Tok::Dot},
    {"+", Tok::Plus},      {"-", Tok::Minus},
};
constexpr Lex_Symbols<Tok> symbols(symbol_rows);

// Reads one token at `at` (after white space). Anything the language has no
// use for is one Invalid token of one character.
Token next_token(std::string_view text, size_t at, bool update) {
  const unsigned char c = text[at];
  // A name starts with a letter or digit: a leading '_' is a character of
  // its own, which no rule takes, so "_x" needs an ExpressionAttributeNames
  // alias as DynamoDB requires.
  if (lex_is_word_char(c) && c != '_') {
    const size_t end = lex_run_end(text, at, lex_is_word_char);
    const std::string_view word = text.substr(at, end - at);
    const bool digits = lex_run_end(word, 0, lex_is_digit) == word.size();
    return {digits ? Tok::Number : keyword_kind(word, update), uint32_t(at), uint32_t(end)};
  }
  if (c == '#' || c == ':') {
    const size_t end = lex_run_end(text, at + 1, lex_is_word_char);
    if (end == at + 1) return {Tok::Invalid, uint32_t(at), uint32_t(at + 1)};
    return {c == '#' ? Tok::Name_Placeholder : Tok::Value_Placeholder, uint32_t(at), uint32_t(end)};
  }
  return lex_symbol(symbols, text, at);
}

// The tokens of the text, the End token last. Every text can be read: a
// character out of place is an Invalid token, which the parser refuses by
// name.
std::span<const Token> tokenize(std::string_view text, bool update,
                                std::pmr::memory_resource* alloc) {
  return lex_tokenize<Tok>(
      text, [&](size_t at) { return lex_run_end(text, at, lex_is_space); },
      [&](size_t at) { return std::optional<Token>(next_token(text, at, update)); }, alloc);
}

// ---- parser ----

// What an operand is known to be before evaluation, for the type checks that
// DynamoDB makes when it reads the expression.
struct Static_Type {
  bool known = false;
  Attr_Type type = Attr_Type::Null;
};

bool is_condition_function(Expr_Op op) {
  return op == Expr_Op::Attribute_Exists || op == Expr_Op::Attribute_Not_Exists ||
         op == Expr_Op::Attribute_Type || op == Expr_Op::Begins_With || op == Expr_Op::Contains;
}
bool is_value_function(Expr_Op op) {
  return op == Expr_Op::Size || op == Expr_Op::If_Not_Exists || op == Expr_Op::List_Append;
}

struct Function_Info {
  std::string_view name;
  Expr_Op op;
  uint32_t arity;
  bool update;  // allowed in update expressions, else in conditions only
};

constexpr Function_Info functions[] = {
    {"attribute_exists", Expr_Op::Attribute_Exists, 1, false},
    {"attribute_not_exists", Expr_Op::Attribute_Not_Exists, 1, false},
    {"attribute_type", Expr_Op::Attribute_Type, 2, false},
    {"begins_with", Expr_Op::Begins_With, 2, false},
    {"contains", Expr_Op::Contains, 2, false},
    {"size", Expr_Op::Size, 1, false},
    {"if_not_exists", Expr_Op::If_Not_Exists, 2, true},
    {"list_append", Expr_Op::List_Append, 2, true},
};

const Function_Info* function_by_op(Expr_Op op) {
  for (const Function_Info& f : functions)
    if (f.op == op) return &f;
  return nullptr;
}

std::string_view op_text(Expr_Op op) {
  switch (op) {
    case Expr_Op::Eq:
      return "=";
    case Expr_Op::Ne:
      return "<>";
    case Expr_Op::Lt:
      return "<";
    case Expr_Op::Le:
      return "<=";
    case Expr_Op::Gt:
      return ">";
    case Expr_Op::Ge:
      return ">=";
    case Expr_Op::Between:
      return "BETWEEN";
    case Expr_Op::In:
      return "IN";
    case Expr_Op::And:
      return "AND";
    case Expr_Op::Or:
      return "OR";
    case Expr_Op::Not:
      return "NOT";
    case Expr_Op::Plus:
      return "+";
    case Expr_Op::Minus:
      return "-";
    default:
      break;
  }
  const Function_Info* f = function_by_op(op);
  return f ? f->name : "?";
}

// Binding strength of the binary condition operators: left and right
// priority, as in Lua's priority[] (equal for left association).
constexpr int or_priority = 1;
constexpr int and_priority = 2;
constexpr int not_priority = 3;  // NOT binds tighter than AND and OR

struct Parser {
  std::string_view text;
  Expr_Kind kind;
  Expr_Placeholders* placeholders;
  std::pmr::memory_resource* alloc;
  std::span<const Token> tokens;
  size_t pos = 0;
  int operators = 0;
  int conditions = 0;  // comparisons, BETWEENs, INs and condition functions
  int depth = 0;
  // The last parenthesised group closed, by token index, to find "((...))".
  size_t group_open = SIZE_MAX, group_close = SIZE_MAX;
  std::string_view error;     // a syntax (or other fatal) error: parsing stopped
  std::string_view semantic;  // the first other refusal, reported once parsing succeeds

  const Token& peek() const { return tokens[pos]; }
  Tok peek_kind() const { return tokens[pos].kind; }
  std::string_view token_text(const Token& t) const {
    return t.kind == Tok::End ? std::string_view("<EOF>") : text.substr(t.start, t.end - t.start);
  }

  bool syntax_error() {
    const Token& t = tokens[pos];
    const size_t from = pos > 0 ? tokens[pos - 1].start : t.start;
    const size_t to = pos + 1 < tokens.size() ? tokens[pos + 1].end : t.end;
    error = expr_invalid(alloc, kind,
                         arena_join(alloc, {"Syntax error; token: \"", token_text(t),
                                            "\", near: \"", text.substr(from, to - from), "\""}));
    return false;
  }
  bool fatal(std::string_view message) {
    error = expr_invalid(alloc, kind, message);
    return false;
  }
  void refuse(std::initializer_list<std::string_view> pieces) {
    if (semantic.empty()) semantic = expr_invalid(alloc, kind, arena_join(alloc, pieces));
  }
  bool expect(Tok k) {
    if (peek_kind() != k) return syntax_error();
    ++pos;
    return true;
  }
  bool count_operator() {
    if (++operators <= max_expression_operators) return true;
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, operators);
    return fatal(arena_join(alloc, {"The expression contains too many operators; operator count: ",
                                    std::string_view(digits, size_t(r.ptr - digits))}));
  }
  // Nesting is bounded by the operators it needs; this catches runs of "("
  // or function calls before their operators are read.
  bool enter() {
    if (++depth <= max_expression_operators + 2) return true;
    return syntax_error();
  }
  void leave() { --depth; }

  bool parse_path(Expr_Path* out);
  bool parse_operand(Expr_Node* out, Static_Type* type);
  bool parse_function(Expr_Node* out, Static_Type* type);
  bool parse_condition(int limit, Expr_Node* out);
  bool parse_primary(Expr_Node* out);
  bool parse_predicate(Expr_Node* out);
  bool parse_set_value(Expr_Node* out);
  bool parse_set_term(Expr_Node* out, Static_Type* type);
  void check_operand_type(Expr_Op op, const Static_Type& t, bool allow_s, bool allow_n,
                          bool allow_b, bool allow_sets, bool allow_l_m);
  void check_distinct(const Expr_Node& node);
  void check_search_operands(const Expr_Node& node);
};

const Expr_Node* node_args(std::pmr::memory_resource* alloc, std::span<const Expr_Node> args) {
  Expr_Node* a = arena_array<Expr_Node>(alloc, args.size());
  std::copy(args.begin(), args.end(), a);
  return a;
}

Expr_Node make_node(Parser* p, Expr_Op op, std::initializer_list<Expr_Node> args) {
  Expr_Node n;
  n.op = op;
  n.count = uint32_t(args.size());
  n.args = node_args(p->alloc, {args.begin(), args.size()});
  return n;
}

bool Parser::parse_path(Expr_Path* out) {
  std::pmr::vector<Expr_Path_Step> steps(alloc);
  const auto name_step = [&]() {
    const Token& t = peek();
    Expr_Path_Step s;
    if (t.kind == Tok::Name && !(text[t.start] >= '0' && text[t.start] <= '9')) {
      s.name = token_text(t);
      if (expr_is_reserved_word(s.name))
        refuse({"Attribute name is a reserved keyword; reserved keyword: ", s.name});
    } else if (t.kind == Tok::Name_Placeholder) {
      s.placeholder = token_text(t);
      bool found = false;
      for (size_t i = 0; i < placeholders->names.size(); ++i) {
        if (placeholders->names[i].placeholder == s.placeholder) {
          s.name = placeholders->names[i].name;
          placeholders->name_used[i] = true;
          found = true;
          break;
        }
      }
      if (!found)
        refuse(
            {"An expression attribute name used in the document path is not defined; "
             "attribute name: ",
             s.placeholder});
    } else {
      return syntax_error();
    }
    ++pos;
    steps.push_back(s);
    return true;
  };
  if (!name_step()) return false;
  for (;;) {
    if (peek_kind() == Tok::Dot) {
      ++pos;
      if (!name_step()) return false;
    } else if (peek_kind() == Tok::L_Bracket) {
      ++pos;
      const Token& t = peek();
      if (t.kind != Tok::Number) return syntax_error();
      uint32_t index = 0;
      const auto r = std::from_chars(text.data() + t.start, text.data() + t.end, index);
      if (r.ec != std::errc() || index > uint32_t(INT32_MAX)) return syntax_error();
      ++pos;
      if (!expect(Tok::R_Bracket)) return false;
      Expr_Path_Step s;
      s.is_index = true;
      s.index = index;
      steps.push_back(s);
    } else {
      break;
    }
  }
  if (steps.size() > size_t(max_path_depth) + 1)
    refuse({"The document path has too many nesting levels; nesting levels: ",
            arena_integer_text(alloc, (long long)steps.size())});
  if (kind == Expr_Kind::Search_Condition && steps.size() > 1)
    refuse({"SearchConditionExpression cannot have conditions on nested attributes"});
  Expr_Path_Step* a = arena_array<Expr_Path_Step>(alloc, steps.size());
  std::copy(steps.begin(), steps.end(), a);
  out->steps = a;
  out->size = uint32_t(steps.size());
  return true;
}

void Parser::check_operand_type(Expr_Op op, const Static_Type& t, bool allow_s, bool allow_n,
                                bool allow_b, bool allow_sets, bool allow_l_m) {
  if (!t.known) return;
  bool ok = false;
  switch (t.type) {
    case Attr_Type::S:
      ok = allow_s;
      break;
    case Attr_Type::N:
      ok = allow_n;
      break;
    case Attr_Type::B:
      ok = allow_b;
      break;
    case Attr_Type::SS:
    case Attr_Type::NS:
    case Attr_Type::BS:
      ok = allow_sets;
      break;
    case Attr_Type::L:
    case Attr_Type::M:
      ok = allow_l_m;
      break;
    default:
      ok = false;
  }
  if (!ok)
    refuse({"Incorrect operand type for operator or function; operator or function: ", op_text(op),
            ", operand type: ", attr_type_name(t.type)});
}

bool Parser::parse_function(Expr_Node* out, Static_Type* type) {
  const Token& name_tok = peek();
  const std::string_view name = token_text(name_tok);
  pos += 2;  // the name and "("
  if (!count_operator() || !enter()) return false;
  const Function_Info* info = nullptr;
  for (const Function_Info& f : functions)
    if (f.name == name) info = &f;
  if (!info) refuse({"Invalid function name; function: ", name});

  std::pmr::vector<Expr_Node> args(alloc);
  std::pmr::vector<Static_Type> types(alloc);
  for (;;) {
    Expr_Node a;
    Static_Type t;
    if (!parse_operand(&a, &t)) return false;
    args.push_back(a);
    types.push_back(t);
    if (peek_kind() == Tok::Comma) {
      ++pos;
      continue;
    }
    if (!expect(Tok::R_Paren)) return false;
    break;
  }
  leave();
  *out = Expr_Node{};
  *type = Static_Type{};
  // An unknown function stands as a function node (its refusal is recorded)
  // so that the rest of the text parses as it would with a known one.
  out->op = info ? info->op : Expr_Op::Size;
  out->count = uint32_t(args.size());
  out->args = node_args(alloc, args);
  if (!info) return true;

  const bool update = kind == Expr_Kind::Update;
  // A search condition knows two functions only.
  if (kind == Expr_Kind::Search_Condition && info->op != Expr_Op::Attribute_Exists &&
      info->op != Expr_Op::Attribute_Not_Exists) {
    refuse({"The function is not allowed in a search condition; function: ", name});
    return true;
  }
  if (info->update != update) {
    refuse({update ? "The function is not allowed in an update expression; function: "
                   : "The function is not allowed in a condition expression; function: ",
            name});
    return true;
  }
  if (args.size() != info->arity) {
    refuse({"Incorrect number of operands for operator or function; operator or function: ", name,
            ", number of operands: ", arena_integer_text(alloc, (long long)args.size())});
    return true;
  }
  for (const Expr_Node& a : args) {
    if (is_condition_function(a.op))
      refuse({"The function is not allowed to be used this way in an expression; function: ",
              op_text(a.op)});
  }
  const bool path_first = info->op == Expr_Op::Attribute_Exists ||
                          info->op == Expr_Op::Attribute_Not_Exists ||
                          info->op == Expr_Op::Attribute_Type || info->op == Expr_Op::If_Not_Exists;
  if (path_first && args[0].op != Expr_Op::Path)
    refuse({"Operator or function requires a document path; operator or function: ", name});
  switch (info->op) {
    case Expr_Op::Attribute_Type: {
      const Static_Type& t = types[1];
      check_operand_type(info->op, t, true, false, false, false, false);
      if (t.known && t.type == Attr_Type::S) {
        const std::string_view want = args[1].value->bytes;
        static constexpr std::string_view names[] = {"S",  "N", "B", "SS",   "NS",
                                                     "BS", "M", "L", "NULL", "BOOL"};
        if (std::find(std::begin(names), std::end(names), want) == std::end(names))
          refuse({"Invalid attribute type name found; type: ", want,
                  ", valid types: { B,NULL,SS,BOOL,L,BS,N,NS,S,M }"});
      }
      break;
    }
    case Expr_Op::Begins_With:
      check_operand_type(info->op, types[0], true, false, true, false, false);
      check_operand_type(info->op, types[1], true, false, true, false, false);
      check_distinct(*out);
      break;
    case Expr_Op::Contains:
      check_distinct(*out);
      break;
    case Expr_Op::Size:
      check_operand_type(info->op, types[0], true, false, true, true, true);
      *type = {true, Attr_Type::N};
      break;
    case Expr_Op::List_Append:
      for (const Static_Type& t : types)
        check_operand_type(info->op, t, false, false, false, false, true);
      for (const Static_Type& t : types)
        if (t.known && t.type == Attr_Type::M)
          refuse({"Incorrect operand type for operator or function; operator or function: ",
                  "list_append, operand type: M"});
      *type = {true, Attr_Type::L};
      break;
    case Expr_Op::If_Not_Exists:
      *type = types[1];
      break;
    default:
      break;
  }
  return true;
}

bool Parser::parse_operand(Expr_Node* out, Static_Type* type) {
  *out = Expr_Node{};
  *type = Static_Type{};
  const Token& t = peek();
  if (t.kind == Tok::Value_Placeholder) {
    const std::string_view ph = token_text(t);
    ++pos;
    out->op = Expr_Op::Value;
    out->placeholder = ph;
    for (size_t i = 0; i < placeholders->values.size(); ++i) {
      if (placeholders->values[i].placeholder == ph) {
        out->value = &placeholders->values[i].value;
        placeholders->value_used[i] = true;
        *type = {true, out->value->type};
        return true;
      }
    }
    refuse(
        {"An expression attribute value used in expression is not defined; attribute value: ", ph});
    return true;
  }
  if (t.kind == Tok::Name && tokens[pos + 1].kind == Tok::L_Paren) return parse_function(out, type);
  out->op = Expr_Op::Path;
  return parse_path(&out->path);
}

// DynamoDB refuses "a = a", "contains(a, a)": an operator whose first
// operand is a path repeated among the others.
void Parser::check_distinct(const Expr_Node& node) {
  if (node.count < 2 || node.args[0].op != Expr_Op::Path) return;
  for (uint32_t i = 1; i < node.count; ++i) {
    if (node.args[i].op == Expr_Op::Path && expr_path_equal(node.args[0].path, node.args[i].path)) {
      std::pmr::string path(alloc);
      expr_print_path_list(node.args[0].path, &path);
      refuse(
          {"The first operand must be distinct from the remaining operands for this operator "
           "or function; operator: ",
           op_text(node.op), ", first operand: ", arena_text(alloc, path)});
      return;
    }
  }
}

// A search condition compares one attribute, written first, with values:
// IN's list and BETWEEN's bounds are values, and BETWEEN's bounds are of one
// type.
void Parser::check_search_operands(const Expr_Node& node) {
  const auto is_path = [](const Expr_Node& a) { return a.op == Expr_Op::Path; };
  if (node.op == Expr_Op::In && std::any_of(node.args + 1, node.args + node.count, is_path)) {
    refuse(
        {"The IN operator list must contain only expression attribute values (:value), not "
         "attribute names"});
    return;
  }
  if (node.op == Expr_Op::Between) {
    const Expr_Node &lo = node.args[1], &hi = node.args[2];
    if (is_path(lo) || is_path(hi)) {
      refuse(
          {"The BETWEEN operator bounds must be expression attribute values (:value), not "
           "attribute names"});
      return;
    }
    if (lo.value && hi.value && lo.value->type != hi.value->type) {
      std::pmr::string a(alloc), b(alloc);
      expr_print_value_brief(*lo.value, &a);
      expr_print_value_brief(*hi.value, &b);
      refuse(
          {"The BETWEEN operator requires same data type for lower and upper bounds; lower "
           "bound operand: AttributeValue: ",
           arena_text(alloc, a), ", upper bound operand: AttributeValue: ", arena_text(alloc, b)});
      return;
    }
  }
  const long paths = std::count_if(node.args, node.args + node.count, is_path);
  if (paths > 1) {
    refuse(
        {"Invalid condition in SearchConditionExpression: Multiple attribute names used in "
         "one condition"});
  } else if (paths == 0 ||
             (node.op != Expr_Op::Eq && node.op != Expr_Op::Ne && node.op != Expr_Op::Lt &&
              node.op != Expr_Op::Le && node.op != Expr_Op::Gt && node.op != Expr_Op::Ge &&
              !is_path(node.args[0]))) {
    refuse({"Invalid condition in SearchConditionExpression: No attribute name specified"});
  }
}

bool Parser::parse_condition(int limit, Expr_Node* out) {
  if (!enter()) return false;
  if (peek_kind() == Tok::Kw_Not) {
    ++pos;
    if (!count_operator()) return false;
    Expr_Node inner;
    if (!parse_condition(not_priority, &inner)) return false;
    *out = make_node(this, Expr_Op::Not, {inner});
  } else if (!parse_primary(out)) {
    return false;
  }
  for (;;) {
    const Tok k = peek_kind();
    const int priority = k == Tok::Kw_And ? and_priority : k == Tok::Kw_Or ? or_priority : 0;
    if (priority <= limit) break;
    ++pos;
    if (!count_operator()) return false;
    Expr_Node rhs;
    if (!parse_condition(priority, &rhs)) return false;
    *out = make_node(this, k == Tok::Kw_And ? Expr_Op::And : Expr_Op::Or, {*out, rhs});
  }
  leave();
  return true;
}

bool Parser::parse_primary(Expr_Node* out) {
  if (peek_kind() != Tok::L_Paren) return parse_predicate(out);
  const size_t open = pos;
  ++pos;
  if (!parse_condition(0, out)) return false;
  if (!expect(Tok::R_Paren)) return false;
  // "((a = b))": the group's whole content is itself one group.
  if (group_open == open + 1 && group_close == pos - 2)
    refuse({"The expression has redundant parentheses;"});
  group_open = open;
  group_close = pos - 1;
  return true;
}

bool Parser::parse_predicate(Expr_Node* out) {
  Expr_Node left;
  Static_Type left_type;
  if (!parse_operand(&left, &left_type)) return false;
  const Tok k = peek_kind();
  Expr_Op op = Expr_Op::Eq;
  switch (k) {
    case Tok::Eq:
      op = Expr_Op::Eq;
      break;
    case Tok::Ne:
      op = Expr_Op::Ne;
      break;
    case Tok::Lt:
      op = Expr_Op::Lt;
      break;
    case Tok::Le:
      op = Expr_Op::Le;
      break;
    case Tok::Gt:
      op = Expr_Op::Gt;
      break;
    case Tok::Ge:
      op = Expr_Op::Ge;
      break;
    case Tok::Kw_Between:
      op = Expr_Op::Between;
      break;
    case Tok::Kw_In:
      op = Expr_Op::In;
      break;
    default:
      // A condition on its own must be a function that gives true or false.
      if (is_condition_function(left.op)) {
        ++conditions;
        *out = left;
        return true;
      }
      if (is_value_function(left.op)) {
        refuse({"The function is not allowed to be used this way in an expression; function: ",
                op_text(left.op)});
        *out = left;
        return true;
      }
      return syntax_error();
  }
  ++pos;
  if (!count_operator()) return false;
  std::pmr::vector<Expr_Node> args(alloc);
  args.push_back(left);
  Static_Type lo_type, hi_type;
  if (op == Expr_Op::Between) {
    Expr_Node lo, hi;
    if (!parse_operand(&lo, &lo_type)) return false;
    if (!expect(Tok::Kw_And)) return false;
    if (!parse_operand(&hi, &hi_type)) return false;
    args.push_back(lo);
    args.push_back(hi);
  } else if (op == Expr_Op::In) {
    if (!expect(Tok::L_Paren)) return false;
    for (;;) {
      Expr_Node a;
      Static_Type t;
      if (!parse_operand(&a, &t)) return false;
      args.push_back(a);
      if (peek_kind() == Tok::Comma) {
        ++pos;
        continue;
      }
      if (!expect(Tok::R_Paren)) return false;
      break;
    }
    if (args.size() - 1 > size_t(max_in_operands))
      refuse({"The IN operator is provided with too many operands; number of operands: ",
              arena_integer_text(alloc, (long long)(args.size() - 1))});
  } else {
    Expr_Node right;
    Static_Type t;
    if (!parse_operand(&right, &t)) return false;
    args.push_back(right);
  }
  for (const Expr_Node& a : args) {
    if (is_condition_function(a.op))
      refuse({"The function is not allowed to be used this way in an expression; function: ",
              op_text(a.op)});
  }
  Expr_Node node;
  node.op = op;
  node.count = uint32_t(args.size());
  node.args = node_args(alloc, args);
  ++conditions;
  if (kind == Expr_Kind::Search_Condition) check_search_operands(node);
  check_distinct(node);
  if (op == Expr_Op::Between && args[1].op == Expr_Op::Value && args[2].op == Expr_Op::Value &&
      args[1].value && args[2].value && args[1].value->type == args[2].value->type &&
      expr_type_ordered(args[1].value->type) &&
      expr_value_order(*args[1].value, *args[2].value) > 0) {
    std::pmr::string lo(alloc), hi(alloc);
    expr_print_value_brief(*args[1].value, &lo);
    expr_print_value_brief(*args[2].value, &hi);
    refuse(
        {"The BETWEEN operator requires upper bound to be greater than or equal to lower "
         "bound; lower bound operand: AttributeValue: ",
         arena_text(alloc, lo), ", upper bound operand: AttributeValue: ", arena_text(alloc, hi)});
  }
  *out = node;
  return true;
}

// An operand of a SET value, or a whole value in parentheses, which DynamoDB
// accepts ("SET n = (if_not_exists(n, :z) - :v)") though its grammar does not
// show them. A parenthesised value's type is left unknown to the checks.
bool Parser::parse_set_term(Expr_Node* out, Static_Type* type) {
  if (peek_kind() != Tok::L_Paren) return parse_operand(out, type);
  ++pos;
  if (!enter()) return false;
  *type = Static_Type{};
  if (!parse_set_value(out)) return false;
  if (!expect(Tok::R_Paren)) return false;
  leave();
  return true;
}

bool Parser::parse_set_value(Expr_Node* out) {
  Static_Type t;
  if (!parse_set_term(out, &t)) return false;
  const Tok k = peek_kind();
  if (k != Tok::Plus && k != Tok::Minus) return true;
  const Expr_Op op = k == Tok::Plus ? Expr_Op::Plus : Expr_Op::Minus;
  ++pos;
  if (!count_operator()) return false;
  Expr_Node right;
  Static_Type rt;
  if (!parse_set_term(&right, &rt)) return false;
  check_operand_type(op, t, false, true, false, false, false);
  check_operand_type(op, rt, false, true, false, false, false);
  *out = make_node(this, op, {*out, right});
  return true;
}

// Shared start of every parse: the length and emptiness checks.
bool parser_start(Parser* p, std::string_view text, Expr_Kind kind, Expr_Placeholders* ph,
                  std::pmr::memory_resource* alloc) {
  p->text = text;
  p->kind = kind;
  p->placeholders = ph;
  p->alloc = alloc;
  if (text.size() > max_expression_bytes)
    return p->fatal(arena_join(
        alloc, {"Expression size has exceeded the maximum allowed size; expression size: ",
                arena_integer_text(alloc, (long long)text.size())}));
  p->tokens = tokenize(text, kind == Expr_Kind::Update, alloc);
  if (p->tokens.size() == 1) return p->fatal("The expression can not be empty;");
  return true;
}

std::string_view parser_finish(Parser* p) {
  if (!p->error.empty()) return p->error;
  return p->semantic;
}

}  // namespace

std::string_view expr_op_text(Expr_Op op) { return op_text(op); }

// ---- path checks ----

bool expr_path_equal(const Expr_Path& a, const Expr_Path& b) {
  if (a.size != b.size) return false;
  for (uint32_t i = 0; i < a.size; ++i) {
    const Expr_Path_Step &x = a.steps[i], &y = b.steps[i];
    if (x.is_index != y.is_index) return false;
    if (x.is_index ? x.index != y.index : x.name != y.name) return false;
  }
  return true;
}

std::string_view expr_paths_check(const Expr_Path* paths, size_t count,
                                  std::pmr::memory_resource* alloc) {
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      const Expr_Path &a = paths[i], &b = paths[j];
      const uint32_t n = std::min(a.size, b.size);
      bool related = true, conflict = false;
      for (uint32_t k = 0; k < n; ++k) {
        const Expr_Path_Step &x = a.steps[k], &y = b.steps[k];
        if (x.is_index != y.is_index) {
          related = false;
          conflict = true;
          break;
        }
        if (x.is_index ? x.index != y.index : x.name != y.name) {
          related = false;
          break;
        }
      }
      if (!related && !conflict) continue;
      std::pmr::string text(alloc);
      text += conflict ? "Two document paths conflict with each other"
                       : "Two document paths overlap with each other";
      text += "; must remove or rewrite one of these paths; path one: ";
      expr_print_path_list(a, &text);
      text += ", path two: ";
      expr_print_path_list(b, &text);
      return arena_text(alloc, text);
    }
  }
  return {};
}

// ---- entry points ----

Condition_Parse expr_parse_condition(std::string_view text, Expr_Kind kind,
                                     Expr_Placeholders* placeholders,
                                     std::pmr::memory_resource* alloc) {
  Parser p;
  Condition_Parse result;
  if (!parser_start(&p, text, kind, placeholders, alloc)) {
    result.error = p.error;
    return result;
  }
  Expr_Node root;
  if (p.parse_condition(0, &root) && p.peek_kind() != Tok::End) p.syntax_error();
  if (kind == Expr_Kind::Search_Condition && p.conditions > max_search_conditions)
    p.refuse({"The expression contains too many conditions; number of conditions: ",
              arena_integer_text(alloc, p.conditions),
              ", maximum: ", arena_integer_text(alloc, max_search_conditions)});
  result.error = parser_finish(&p);
  if (result.error.empty()) result.root = arena_new(alloc, root);
  return result;
}

Update_Parse expr_parse_update(std::string_view text, Expr_Placeholders* placeholders,
                               std::pmr::memory_resource* alloc) {
  Parser p;
  Update_Parse result;
  if (!parser_start(&p, text, Expr_Kind::Update, placeholders, alloc)) {
    result.error = p.error;
    return result;
  }
  std::pmr::vector<Update_Action> actions(alloc);
  bool seen[4] = {false, false, false, false};
  const auto parse_all = [&]() {
    while (p.peek_kind() != Tok::End) {
      Update_Action_Kind action_kind;
      std::string_view clause;
      switch (p.peek_kind()) {
        case Tok::Kw_Set:
          action_kind = Update_Action_Kind::Set;
          clause = "SET";
          break;
        case Tok::Kw_Remove:
          action_kind = Update_Action_Kind::Remove;
          clause = "REMOVE";
          break;
        case Tok::Kw_Add:
          action_kind = Update_Action_Kind::Add;
          clause = "ADD";
          break;
        case Tok::Kw_Delete:
          action_kind = Update_Action_Kind::Delete;
          clause = "DELETE";
          break;
        default:
          return p.syntax_error();
      }
      ++p.pos;
      if (seen[size_t(action_kind)])
        p.refuse({"The \"", clause, "\" section can only be used once in an update expression;"});
      seen[size_t(action_kind)] = true;
      for (;;) {
        Update_Action a;
        a.kind = action_kind;
        if (!p.parse_path(&a.path)) return false;
        if (action_kind == Update_Action_Kind::Set) {
          if (!p.expect(Tok::Eq)) return false;
          Expr_Node value;
          if (!p.parse_set_value(&value)) return false;
          a.value = arena_new(alloc, value);
        } else if (action_kind != Update_Action_Kind::Remove) {
          if (p.peek_kind() != Tok::Value_Placeholder) return p.syntax_error();
          Expr_Node value;
          Static_Type t;
          if (!p.parse_operand(&value, &t)) return false;
          a.value = arena_new(alloc, value);
          const bool ok = expr_type_set(t.type) ||
                          (action_kind == Update_Action_Kind::Add && t.type == Attr_Type::N);
          if (t.known && !ok)
            p.refuse({"Incorrect operand type for operator or function; operator or function: ",
                      clause, ", operand type: ", attr_type_name(t.type)});
        }
        actions.push_back(a);
        if (p.peek_kind() != Tok::Comma) break;
        ++p.pos;
      }
    }
    return true;
  };
  parse_all();
  if (p.error.empty() && p.semantic.empty()) {
    std::pmr::vector<Expr_Path> paths(alloc);
    for (const Update_Action& a : actions) paths.push_back(a.path);
    const std::string_view e = expr_paths_check(paths.data(), paths.size(), alloc);
    if (!e.empty()) p.refuse({e});
  }
  result.error = parser_finish(&p);
  if (!result.error.empty()) return result;
  Update_Action* a = arena_array<Update_Action>(alloc, actions.size());
  std::copy(actions.begin(), actions.end(), a);
  result.update = Update_Expr{a, uint32_t(actions.size())};
  return result;
}

Projection_Parse expr_parse_projection(std::string_view text, Expr_Placeholders* placeholders,
                                       std::pmr::memory_resource* alloc) {
  Parser p;
  Projection_Parse result;
  if (!parser_start(&p, text, Expr_Kind::Projection, placeholders, alloc)) {
    result.error = p.error;
    return result;
  }
  std::pmr::vector<Expr_Path> paths(alloc);
  for (;;) {
    Expr_Path path;
    if (!p.parse_path(&path)) break;
    paths.push_back(path);
    if (p.peek_kind() == Tok::Comma) {
      ++p.pos;
      continue;
    }
    if (p.peek_kind() != Tok::End) p.syntax_error();
    break;
  }
  if (p.error.empty() && p.semantic.empty()) {
    const std::string_view e = expr_paths_check(paths.data(), paths.size(), alloc);
    if (!e.empty()) p.refuse({e});
  }
  result.error = parser_finish(&p);
  if (!result.error.empty()) return result;
  Expr_Path* a = arena_array<Expr_Path>(alloc, paths.size());
  std::copy(paths.begin(), paths.end(), a);
  result.projection = Projection_Expr{a, uint32_t(paths.size())};
  return result;
}

std::string_view expr_update_check_keys(const Update_Expr& update,
                                        std::span<const std::string_view> key_names,
                                        std::pmr::memory_resource* alloc) {
  for (const Update_Action& a : std::span(update.actions, update.size)) {
    const std::string_view top = a.path.steps[0].name;
    for (std::string_view key : key_names) {
      if (top == key)
        return arena_join(alloc,
                          {"Cannot update attribute ", key, ". This attribute is part of the key"});
    }
  }
  return {};
}

// ---- printing ----

namespace {

void print_step_name(const Expr_Path_Step& s, std::pmr::string* out) {
  *out += s.placeholder.empty() ? s.name : s.placeholder;
}

void print_path(const Expr_Path& path, std::pmr::string* out) {
  for (uint32_t i = 0; i < path.size; ++i) {
    const Expr_Path_Step& s = path.steps[i];
    if (s.is_index) {
      char digits[16];
      const auto r = std::to_chars(digits, digits + sizeof digits, s.index);
      *out += '[';
      out->append(digits, size_t(r.ptr - digits));
      *out += ']';
    } else {
      if (i > 0) *out += '.';
      print_step_name(s, out);
    }
  }
}

void print_operand(const Expr_Node& n, std::pmr::string* out);

void print_args(const Expr_Node& n, uint32_t from, std::pmr::string* out) {
  *out += '(';
  for (uint32_t i = from; i < n.count; ++i) {
    if (i > from) *out += ',';
    print_operand(n.args[i], out);
  }
  *out += ')';
}

void print_operand(const Expr_Node& n, std::pmr::string* out) {
  switch (n.op) {
    case Expr_Op::Path:
      print_path(n.path, out);
      return;
    case Expr_Op::Value:
      *out += n.placeholder.empty() ? std::string_view(":?") : n.placeholder;
      return;
    case Expr_Op::Plus:
    case Expr_Op::Minus:
      // An operand that is itself a sum or difference came in parentheses.
      for (uint32_t i = 0; i < 2; ++i) {
        if (i == 1) *out += op_text(n.op);
        const bool nested = n.args[i].op == Expr_Op::Plus || n.args[i].op == Expr_Op::Minus;
        if (nested) *out += '(';
        print_operand(n.args[i], out);
        if (nested) *out += ')';
      }
      return;
    default:
      *out += op_text(n.op);
      print_args(n, 0, out);
      return;
  }
}

int condition_priority(Expr_Op op) {
  switch (op) {
    case Expr_Op::Or:
      return or_priority;
    case Expr_Op::And:
      return and_priority;
    case Expr_Op::Not:
      return not_priority;
    default:
      return not_priority + 1;  // predicates and functions bind tightest
  }
}

// Prints n, in parentheses when it binds more loosely than its place needs.
void print_condition(const Expr_Node& n, int need, std::pmr::string* out) {
  const int priority = condition_priority(n.op);
  const bool paren = priority < need;
  if (paren) *out += '(';
  switch (n.op) {
    case Expr_Op::And:
    case Expr_Op::Or:
      // Left association: the left side may bind equally, the right must bind tighter.
      print_condition(n.args[0], priority, out);
      *out += n.op == Expr_Op::And ? " AND " : " OR ";
      print_condition(n.args[1], priority + 1, out);
      break;
    case Expr_Op::Not:
      *out += "NOT ";
      print_condition(n.args[0], not_priority, out);
      break;
    case Expr_Op::Eq:
    case Expr_Op::Ne:
    case Expr_Op::Lt:
    case Expr_Op::Le:
    case Expr_Op::Gt:
    case Expr_Op::Ge:
      print_operand(n.args[0], out);
      *out += op_text(n.op);
      print_operand(n.args[1], out);
      break;
    case Expr_Op::Between:
      print_operand(n.args[0], out);
      *out += " BETWEEN ";
      print_operand(n.args[1], out);
      *out += " AND ";
      print_operand(n.args[2], out);
      break;
    case Expr_Op::In:
      print_operand(n.args[0], out);
      *out += " IN ";
      print_args(n, 1, out);
      break;
    default:
      print_operand(n, out);
      break;
  }
  if (paren) *out += ')';
}

}  // namespace

void expr_print_condition(const Expr_Node* root, std::pmr::string* out) {
  if (root) print_condition(*root, 0, out);
}

void expr_print_update(const Update_Expr& update, std::pmr::string* out) {
  static constexpr std::string_view clause[] = {"SET ", "REMOVE ", "ADD ", "DELETE "};
  // Clauses in a fixed order, each action where it was within its clause.
  bool first_clause = true;
  for (size_t k = 0; k < 4; ++k) {
    bool first = true;
    for (const Update_Action& a : std::span(update.actions, update.size)) {
      if (size_t(a.kind) != k) continue;
      if (first) {
        if (!first_clause) *out += ' ';
        *out += clause[k];
        first_clause = false;
      } else {
        *out += ',';
      }
      first = false;
      print_path(a.path, out);
      if (a.kind == Update_Action_Kind::Set) {
        *out += '=';
        print_operand(*a.value, out);
      } else if (a.kind != Update_Action_Kind::Remove) {
        *out += ' ';
        print_operand(*a.value, out);
      }
    }
  }
}

void expr_print_projection(const Projection_Expr& projection, std::pmr::string* out) {
  for (uint32_t i = 0; i < projection.size; ++i) {
    if (i > 0) *out += ',';
    print_path(projection.paths[i], out);
  }
}

void expr_print_path_list(const Expr_Path& path, std::pmr::string* out) {
  *out += '[';
  for (uint32_t i = 0; i < path.size; ++i) {
    if (i > 0) *out += ", ";
    const Expr_Path_Step& s = path.steps[i];
    if (s.is_index) {
      char digits[16];
      const auto r = std::to_chars(digits, digits + sizeof digits, s.index);
      *out += '[';
      out->append(digits, size_t(r.ptr - digits));
      *out += ']';
    } else {
      *out += s.name;
    }
  }
  *out += ']';
}
