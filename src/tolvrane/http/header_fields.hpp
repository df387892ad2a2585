#pragma once

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolvrane::http {

// The fields of one message header in the order received, their bytes in one
// store: no allocation per field, and no limit on a field's size but the
// header's own. Names compare without regard to case.
class HeaderFields {
  public:
    using FieldId = boost::beast::http::field;

    struct Field {
        FieldId id;
        std::string_view name;
        std::string_view value;
    };

    class Iterator {
      public:
        Iterator(const HeaderFields& fields, size_t index) : fields_(&fields), index_(index) {}
        Field operator*() const { return fields_->at(index_); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const HeaderFields* fields_;
        size_t index_;
    };

    void add(FieldId id, std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);

    size_t size() const { return entries_.size(); }
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, entries_.size()}; }

    size_t count(FieldId id) const;
    size_t count(std::string_view name) const;
    // The first value, or "" when the field is absent.
    std::string_view operator[](FieldId id) const;
    std::string_view operator[](std::string_view name) const;
    // Every value of the field, in order.
    std::vector<std::string_view> values(std::string_view name) const;

    void erase(FieldId id);
    void erase(std::string_view name);
    // Removes, in one pass, every field the predicate takes (it is given a Field).
    template <typename Predicate>
    void eraseIf(Predicate&& predicate) {
        std::erase_if(entries_, [&](const Entry& e) { return predicate(at(e)); });
    }

  private:
    struct Entry {
        FieldId id;
        uint32_t nameOffset;
        uint32_t nameLength;
        uint32_t valueOffset;
        uint32_t valueLength;
    };

    Field at(size_t index) const { return at(entries_[index]); }
    Field at(const Entry& entry) const;
    bool matches(const Entry& entry, FieldId id, std::string_view name) const;

    std::string bytes_;
    std::vector<Entry> entries_;
};

// Field names to look up without regard to case, each in constant time, so a
// list of many names against a header of many fields stays linear. The set
// holds views: the names it is given must outlive it.
class FieldNameSet {
  public:
    void insert(std::string_view name) { names_.insert(name); }
    bool contains(std::string_view name) const { return names_.contains(name); }
    bool empty() const { return names_.empty(); }

  private:
    struct Hash {
        size_t operator()(std::string_view name) const;
    };
    struct Equal {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::unordered_set<std::string_view, Hash, Equal> names_;
};

}  // namespace tolvrane::http
