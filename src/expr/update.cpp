// Applies an update (from an UpdateExpression or from AttributeUpdates) to
// an item, building the new item in the arena.
//
// The item becomes a tree of Edit nodes, opened only along the paths the
// actions touch; everything else is shared with the old item. Two rules of
// DynamoDB shape the order of work:
// - Every SET value is computed from the old item before any action
//   applies, so "SET a = b, b = a" swaps.
// - List indexes name elements of the old list. A removed element stays in
//   its list as a tombstone until the end, so a later "REMOVE a[2]" still
//   finds the old third element; a SET past the end appends, the appended
//   elements ordered by the index written. Tombstones go and appended
//   elements take their places when the tree is frozen into values.
// The parser has refused overlapping paths, so no node is both removed and
// written, and no action works inside another's result.
#include <algorithm>
#include <string>
#include <vector>

#include "expr/expr_internal.h"

namespace {

constexpr std::string_view invalid_path_message =
    "The document path provided in the update expression is invalid for update";
constexpr std::string_view missing_message =
    "The provided expression refers to an attribute that does not exist in the item";
constexpr std::string_view type_message =
    "An operand in the update expression has an incorrect data type";

struct Edit;
struct Edit_Member {
  std::string_view name;
  Edit* node;
};
struct Edit_Element {
  uint64_t order;  // the old index, or the index written for an appended element
  Edit* node;
  bool appended = false;
};

struct Edit {
  Attribute_Value value;  // the whole value while not opened
  bool opened = false;    // M or L, its children in members or elements
  bool removed = false;
  uint32_t final_index = 0;  // position in its list once frozen
  std::pmr::vector<Edit_Member> members;
  std::pmr::vector<Edit_Element> elements;
  explicit Edit(std::pmr::memory_resource* alloc) : members(alloc), elements(alloc) {}
};

struct Updater {
  std::pmr::memory_resource* alloc;
  const Item* old_item;
  std::string_view error;

  Edit* make(const Attribute_Value& v) {
    void* p = alloc->allocate(sizeof(Edit), alignof(Edit));
    Edit* e = new (p) Edit(alloc);
    e->value = v;
    return e;
  }
  bool fail(std::string_view message) {
    if (error.empty()) error = message;
    return false;
  }

  void open(Edit* e) {
    if (e->opened) return;
    e->opened = true;
    if (e->value.type == Attr_Type::M) {
      for (const Attribute_Member& m : value_members(e->value))
        e->members.push_back({m.name, make(m.value)});
    } else if (e->value.type == Attr_Type::L) {
      uint64_t i = 0;
      for (const Attribute_Value& v : value_elements(e->value))
        e->elements.push_back({i++, make(v)});
    }
  }

  Edit* member(Edit* map, std::string_view name) {
    for (Edit_Member& m : map->members)
      if (m.name == name && !m.node->removed) return m.node;
    return nullptr;
  }
  // The element at an old index (elements appended have orders past them).
  Edit* element(Edit* list, uint32_t index) {
    if (index < list->elements.size() && !list->elements[index].appended)
      return list->elements[index].node;
    return nullptr;
  }
  uint64_t old_size(const Edit* list) {
    uint64_t n = 0;
    for (const Edit_Element& e : list->elements) n += !e.appended;
    return n;
  }

  // The container holding the path's last step, each step before it
  // existing with the type the next step needs; null (with the error set)
  // otherwise. chain[i] gets the node of step i.
  Edit* parent_of(Edit* root, const Expr_Path& path, Edit** chain) {
    Edit* node = root;
    for (uint32_t i = 0; i + 1 < path.size; ++i) {
      const Expr_Path_Step& s = path.steps[i];
      Edit* next = nullptr;
      if (s.is_index) {
        if (node->value.type == Attr_Type::L) next = element(node, s.index);
      } else if (node->value.type == Attr_Type::M) {
        next = member(node, s.name);
      }
      if (!next || next->removed) {
        fail(invalid_path_message);
        return nullptr;
      }
      const Expr_Path_Step& following = path.steps[i + 1];
      const Attr_Type need = following.is_index ? Attr_Type::L : Attr_Type::M;
      if (next->value.type != need) {
        fail(invalid_path_message);
        return nullptr;
      }
      open(next);
      chain[i] = next;
      node = next;
    }
    return node;
  }

  // The child of the path's last step, or null.
  Edit* child(Edit* parent, const Expr_Path_Step& last) {
    if (last.is_index)
      return parent->value.type == Attr_Type::L ? element(parent, last.index) : nullptr;
    return parent->value.type == Attr_Type::M ? member(parent, last.name) : nullptr;
  }

  // Puts a value at the last step: replaces a child, adds a member, or
  // appends past the end of a list. Returns the node written.
  Edit* put(Edit* parent, const Expr_Path_Step& last, const Attribute_Value& v) {
    if (last.is_index) {
      if (parent->value.type != Attr_Type::L) {
        fail(invalid_path_message);
        return nullptr;
      }
      if (Edit* e = element(parent, last.index)) {
        *e = Edit(alloc);
        e->value = v;
        return e;
      }
      Edit* e = make(v);
      parent->elements.push_back({std::max<uint64_t>(last.index, old_size(parent)), e, true});
      return e;
    }
    if (parent->value.type != Attr_Type::M) {
      fail(invalid_path_message);
      return nullptr;
    }
    for (Edit_Member& m : parent->members) {
      if (m.name == last.name) {
        *m.node = Edit(alloc);
        m.node->value = v;
        return m.node;
      }
    }
    Edit* e = make(v);
    parent->members.push_back({last.name, e});
    return e;
  }

  // ---- values of SET ----

  bool number_value(const Number& n, Attribute_Value* out) {
    std::pmr::string text(alloc);
    number_append(n, &text);
    *out = Attribute_Value{};
    out->type = Attr_Type::N;
    out->number = n;
    out->bytes = arena_text(alloc, text);
    return true;
  }

  bool value_of(const Expr_Node& n, Attribute_Value* out) {
    switch (n.op) {
      case Expr_Op::Value:
        *out = *n.value;
        return true;
      case Expr_Op::Path: {
        const Attribute_Value* v = expr_path_find(old_item, n.path);
        if (!v) return fail(missing_message);
        *out = *v;
        return true;
      }
      case Expr_Op::If_Not_Exists: {
        const Attribute_Value* v = expr_path_find(old_item, n.args[0].path);
        if (v) {
          *out = *v;
          return true;
        }
        return value_of(n.args[1], out);
      }
      case Expr_Op::List_Append: {
        Attribute_Value a, b;
        if (!value_of(n.args[0], &a) || !value_of(n.args[1], &b)) return false;
        if (a.type != Attr_Type::L || b.type != Attr_Type::L) return fail(type_message);
        Attribute_Value* e = arena_array<Attribute_Value>(alloc, size_t(a.size) + b.size);
        std::copy(a.elements, a.elements + a.size, e);
        std::copy(b.elements, b.elements + b.size, e + a.size);
        *out = Attribute_Value{};
        out->type = Attr_Type::L;
        out->elements = e;
        out->size = a.size + b.size;
        return true;
      }
      case Expr_Op::Plus:
      case Expr_Op::Minus: {
        Attribute_Value a, b;
        if (!value_of(n.args[0], &a) || !value_of(n.args[1], &b)) return false;
        if (a.type != Attr_Type::N || b.type != Attr_Type::N) return fail(type_message);
        const Number_Result r = n.op == Expr_Op::Plus ? number_add(a.number, b.number)
                                                      : number_subtract(a.number, b.number);
        if (r.error != Number_Error::None) return fail(number_arithmetic_error_message(r.error));
        return number_value(r.value, out);
      }
      default:
        return fail(type_message);
    }
  }

  // ---- sets ----

  Attribute_Value set_union(const Attribute_Value& a, const Attribute_Value& b) {
    std::pmr::vector<Attribute_Value> out(a.elements, a.elements + a.size, alloc);
    for (const Attribute_Value& x : value_elements(b)) {
      const auto same = [&](const Attribute_Value& y) { return expr_value_equal(x, y); };
      if (std::none_of(out.begin(), out.end(), same)) out.push_back(x);
    }
    // As stored: SS and BS members in byte order.
    if (a.type != Attr_Type::NS) {
      std::sort(out.begin(), out.end(), [](const Attribute_Value& x, const Attribute_Value& y) {
        return x.bytes < y.bytes;
      });
    }
    return with_elements(a.type, out);
  }
  Attribute_Value set_difference(const Attribute_Value& a, const Attribute_Value& b) {
    std::pmr::vector<Attribute_Value> out(alloc);
    for (const Attribute_Value& x : value_elements(a)) {
      const auto same = [&](const Attribute_Value& y) { return expr_value_equal(x, y); };
      if (std::none_of(b.elements, b.elements + b.size, same)) out.push_back(x);
    }
    return with_elements(a.type, out);
  }
  Attribute_Value with_elements(Attr_Type type, const std::pmr::vector<Attribute_Value>& list) {
    Attribute_Value v;
    v.type = type;
    Attribute_Value* e = arena_array<Attribute_Value>(alloc, list.size());
    std::copy(list.begin(), list.end(), e);
    v.elements = e;
    v.size = uint32_t(list.size());
    return v;
  }

  // ---- freezing ----

  Attribute_Value freeze(Edit* e) {
    if (!e->opened) return e->value;
    Attribute_Value v = e->value;
    if (v.type == Attr_Type::M) {
      size_t n = 0;
      for (const Edit_Member& m : e->members) n += !m.node->removed;
      Attribute_Member* members = arena_array<Attribute_Member>(alloc, n);
      size_t i = 0;
      for (const Edit_Member& m : e->members)
        if (!m.node->removed) members[i++] = {m.name, freeze(m.node)};
      v.members = members;
      v.size = uint32_t(n);
    } else {
      std::stable_sort(
          e->elements.begin(), e->elements.end(),
          [](const Edit_Element& a, const Edit_Element& b) { return a.order < b.order; });
      size_t n = 0;
      for (const Edit_Element& x : e->elements) n += !x.node->removed;
      Attribute_Value* elements = arena_array<Attribute_Value>(alloc, n);
      size_t i = 0;
      for (const Edit_Element& x : e->elements) {
        if (x.node->removed) continue;
        x.node->final_index = uint32_t(i);
        elements[i++] = freeze(x.node);
      }
      v.elements = elements;
      v.size = uint32_t(n);
    }
    return v;
  }
};

}  // namespace

Update_Result expr_update_apply(const Update_Expr& update, const Item* old_item,
                                std::pmr::memory_resource* alloc) {
  Update_Result result;
  Updater u{alloc, old_item, {}};
  const std::span<const Update_Action> actions(update.actions, update.size);

  // Every SET value first, from the old item.
  Attribute_Value* set_values = arena_array<Attribute_Value>(alloc, actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].kind == Update_Action_Kind::Set &&
        !u.value_of(*actions[i].value, &set_values[i])) {
      result.error = u.error;
      return result;
    }
  }

  Attribute_Value root_value;
  root_value.type = Attr_Type::M;
  if (old_item) {
    root_value.members = old_item->members;
    root_value.size = old_item->size;
  }
  Edit* root = u.make(root_value);
  u.open(root);

  // chains[i][k]: the node of step k of action i, to report list positions.
  Edit*** chains = arena_array<Edit**>(alloc, actions.size());
  bool* written = arena_array<bool>(alloc, actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    const Update_Action& a = actions[i];
    chains[i] = arena_array<Edit*>(alloc, a.path.size);
    Edit* parent = u.parent_of(root, a.path, chains[i]);
    if (!parent) break;
    const Expr_Path_Step& last = a.path.steps[a.path.size - 1];
    Edit* target = u.child(parent, last);
    Edit* done = nullptr;
    switch (a.kind) {
      case Update_Action_Kind::Set:
        done = u.put(parent, last, set_values[i]);
        break;
      case Update_Action_Kind::Remove:
        if (target) target->removed = true;
        break;
      case Update_Action_Kind::Add: {
        const Attribute_Value& add = *a.value->value;
        if (!target) {
          done = u.put(parent, last, add);
          break;
        }
        const Attribute_Value& have = target->value;
        Attribute_Value sum;
        if (have.type == Attr_Type::N && add.type == Attr_Type::N) {
          const Number_Result r = number_add(have.number, add.number);
          if (r.error != Number_Error::None) {
            u.fail(number_arithmetic_error_message(r.error));
            break;
          }
          u.number_value(r.value, &sum);
        } else if (expr_type_set(have.type) && have.type == add.type) {
          sum = u.set_union(have, add);
        } else if (a.legacy_add && have.type == Attr_Type::L && add.type == Attr_Type::L) {
          std::pmr::vector<Attribute_Value> both(have.elements, have.elements + have.size, alloc);
          both.insert(both.end(), add.elements, add.elements + add.size);
          sum = u.with_elements(Attr_Type::L, both);
        } else {
          u.fail(type_message);
          break;
        }
        done = u.put(parent, last, sum);
        break;
      }
      case Update_Action_Kind::Delete: {
        if (!target) break;
        const Attribute_Value& take = *a.value->value;
        if (!expr_type_set(target->value.type) || target->value.type != take.type) {
          u.fail(type_message);
          break;
        }
        const Attribute_Value rest = u.set_difference(target->value, take);
        if (rest.size == 0) {
          target->removed = true;  // an emptied set is no attribute at all
        } else {
          done = u.put(parent, last, rest);
        }
        break;
      }
    }
    if (!u.error.empty()) break;
    chains[i][a.path.size - 1] = done;
    written[i] = done != nullptr;
  }
  if (!u.error.empty()) {
    result.error = u.error;
    return result;
  }

  const Attribute_Value frozen = u.freeze(root);
  result.item = Item{frozen.members, frozen.size};

  // The paths as written for the old item; for the new one, indexes become
  // the positions the written elements took.
  Expr_Path* updated = arena_array<Expr_Path>(alloc, actions.size());
  Expr_Path* written_paths = arena_array<Expr_Path>(alloc, actions.size());
  size_t n_written = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    updated[i] = actions[i].path;
    if (!written[i]) continue;
    const Expr_Path& p = actions[i].path;
    Expr_Path_Step* steps = arena_array<Expr_Path_Step>(alloc, p.size);
    for (uint32_t k = 0; k < p.size; ++k) {
      steps[k] = p.steps[k];
      if (steps[k].is_index && chains[i][k]) steps[k].index = chains[i][k]->final_index;
    }
    written_paths[n_written++] = Expr_Path{steps, p.size};
  }
  result.updated = {updated, actions.size()};
  result.written = {written_paths, n_written};
  return result;
}
