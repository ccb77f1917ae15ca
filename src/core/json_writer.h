// Compact JSON writer whose bytes match what browser and CLI clients of the daemon expect:
// HTML-safe escaping, U+FFFD for invalid UTF-8, integral floats without a fraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::json {

// Appends `s` as a quoted JSON string with the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Shortest round-trip text of a float, in fixed notation below 1e21 and above 1e-6.
std::string formatFloat(double v);

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int v) { return value(static_cast<long long>(v)); }
  Writer& value(long v) { return value(static_cast<long long>(v)); }
  Writer& value(long long v);
  Writer& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
  Writer& value(unsigned long long v);
  Writer& value(double v);
  Writer& null();
  // Inserts text that already is valid JSON.
  Writer& raw(std::string_view encoded);
  // A list of strings, or null when `present` is false (Go's nil slice).
  Writer& stringList(const std::vector<std::string>& items, bool present = true);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

}  // namespace tl::json
