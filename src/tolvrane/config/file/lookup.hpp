#pragma once

#include <string>
#include <string_view>

#include "tolvrane/config/file/value.hpp"

namespace tolvrane::configfile {

// Lower-cases the keys of every map reached from the root through maps only;
// maps inside lists keep their keys as written.
Value normalizeKeys(Value root);

enum class Presence { Found, Absent, Shadowed };

struct LookupResult {
    Presence presence = Presence::Absent;
    const Value* value = nullptr;
};

// Finds a dotted key: at every level the longest prefix that is a literal key
// wins. A null value is absent. A scalar or list at a shorter prefix shadows the
// key: it reads as empty and its default is not used.
LookupResult lookupKey(const Value& root, std::string_view dottedKey);

// A configuration file's tree together with the defaults of its keys.
class Settings {
  public:
    Settings() = default;
    explicit Settings(Value file) : file_(normalizeKeys(std::move(file))) {}

    void setDefault(std::string_view key, std::string value);

    // The value of the file or its default; nullptr when absent or shadowed.
    const Value* find(std::string_view key) const;
    // The value as text ("" when absent or shadowed).
    std::string getString(std::string_view key) const;

  private:
    Value file_{Map{}};
    Map defaults_;
};

}  // namespace tolvrane::configfile
