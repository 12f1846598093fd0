#include "reminders/request.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace kivo {
namespace {

// One member of an item element as read so far; a later member of the same
// name replaces it, as in any JSON object reader.
struct Field {
  enum class Kind { Absent, String, Number, Other } kind = Kind::Absent;
  std::string text;
  double number = 0;

  static Field other() { return {Kind::Other, {}, 0}; }
  static Field ofString(std::string text) { return {Kind::String, std::move(text), 0}; }
  static Field ofNumber(double number) { return {Kind::Number, {}, number}; }
};

// Reads the request from nlohmann's parse events into a SyncRequest without
// building a document first: a large library sends thousands of items, and
// a document of them costs more than the rest of the parse. Containers
// nested deeper than the request's own shape are only counted, so hostile
// nesting costs no stack.
class RequestReader {
 public:
  using Json = nlohmann::json;

  bool null() { return value(Field::other()); }
  bool boolean(bool) { return value(Field::other()); }
  bool number_integer(Json::number_integer_t n) { return number(static_cast<double>(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return number(static_cast<double>(n)); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return number(n); }
  bool string(Json::string_t& text) { return value(Field::ofString(std::move(text))); }
  bool binary(Json::binary_t&) { return value(Field::other()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      member_ = name == "known" ? Member::Known : name == "retire" ? Member::Retire
              : name == "items"  ? Member::Items : Member::Other;
    } else if (depth_ == 2 && collecting_ == Member::Known) {
      knownKey_ = std::move(name);
    } else if (depth_ == 3 && inItem_) {
      field_ = name == "key" ? &key_ : name == "title" ? &title_ : name == "when" ? &when_ : nullptr;
    }
    return true;
  }

  // Nothing when the text was not an object; each member as its contract says.
  std::optional<SyncRequest> result() {
    if (!rootIsObject_) return std::nullopt;
    SyncRequest request;
    if (knownValid_) request.known = std::move(known_);
    if (retireValid_) request.retire = std::move(retire_);
    if (itemsValid_) request.items = std::move(items_);
    return request;
  }

 private:
  enum class Member { None, Other, Known, Retire, Items };

  bool number(double n) { return value(Field::ofNumber(n)); }

  // A scalar, or the opening of a container (`field` of kind Other), at the
  // current depth.
  bool value(Field field) {
    const bool isString = field.kind == Field::Kind::String;
    if (depth_ == 1) {
      startMember(false);
    } else if (depth_ == 2 && collecting_ == Member::Known) {
      if (isString) known_[knownKey_] = std::move(field.text);
      knownValid_ = knownValid_ && isString;
    } else if (depth_ == 2 && collecting_ == Member::Retire) {
      if (isString) retire_.insert(std::move(field.text));
      retireValid_ = retireValid_ && isString;
    } else if (depth_ == 2 && collecting_ == Member::Items) {
      itemsValid_ = false;  // every element must be an object
    } else if (depth_ == 3 && inItem_ && field_) {
      *field_ = std::move(field);
    }
    return true;
  }

  // A member of the root object begins: a container of the right kind is
  // collected afresh; anything else voids the member.
  void startMember(bool isContainerOfItsKind) {
    switch (member_) {
      case Member::Known:
        known_.clear();
        knownValid_ = isContainerOfItsKind;
        break;
      case Member::Retire:
        retire_.clear();
        retireValid_ = isContainerOfItsKind;
        break;
      case Member::Items:
        items_.clear();
        itemsValid_ = isContainerOfItsKind;
        break;
      default:
        break;
    }
    if (isContainerOfItsKind) collecting_ = member_;
  }

  bool open(bool isObject) {
    if (depth_ == 0) {
      rootIsObject_ = isObject;
    } else if (depth_ == 1) {
      startMember(member_ == Member::Known ? isObject : !isObject);
    } else if (depth_ == 2 && collecting_ == Member::Items && isObject) {
      inItem_ = true;
      key_ = title_ = when_ = Field{};
      field_ = nullptr;
    } else {
      value(Field::other());
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && inItem_) finishItem();
    if (depth_ == 1) collecting_ = Member::None;
    return true;
  }

  void finishItem() {
    inItem_ = false;
    if (key_.kind != Field::Kind::String || key_.text.empty()) return;
    if (title_.kind != Field::Kind::String || when_.kind != Field::Kind::Number) return;
    // Any number is kept: whether its date can be stored is the
    // reconciliation's to decide, which then leaves the key's reminder alone.
    items_.push_back(Item{std::move(key_.text), std::move(title_.text), instantFromMilliseconds(when_.number)});
  }

  size_t depth_ = 0;  // containers open around the next event
  bool rootIsObject_ = false;
  Member member_ = Member::None;      // of the root object's current member
  Member collecting_ = Member::None;  // whose container is open at depth 1

  std::map<std::string, std::string> known_;
  std::string knownKey_;
  bool knownValid_ = true;
  std::set<std::string> retire_;
  bool retireValid_ = true;
  std::vector<Item> items_;
  bool itemsValid_ = true;

  bool inItem_ = false;
  Field key_, title_, when_;
  Field* field_ = nullptr;  // the item member being read, if one of the three
};

}  // namespace

std::optional<SyncRequest> parseRequest(std::string_view line) {
  // JSON text has no raw NUL anywhere, and the parser would take one for
  // the end of its input and ignore whatever follows.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  // A request is nearly always valid UTF-8: it is then read where it is,
  // not copied (a large library sends hundreds of kilobytes).
  std::string repaired;
  if (!isUtf8WithoutNul(line)) {
    repaired = repairUtf8(line);
    line = repaired;
  }
  RequestReader reader;
  if (!nlohmann::json::sax_parse(line.begin(), line.end(), &reader)) return std::nullopt;
  return reader.result();
}

}  // namespace kivo
