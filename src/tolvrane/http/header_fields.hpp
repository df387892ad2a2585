#pragma once

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tolvrane/http/spare_storage.hpp"

namespace tolvrane::http {

// The fields of one message header in the order received, their bytes in one
// store: no allocation per field, and no limit on a field's size but the
// header's own. Names compare without regard to case.
class HeaderFields {
  public:
    using FieldId = boost::beast::http::field;

    HeaderFields() = default;
    HeaderFields(const HeaderFields&) = default;
    HeaderFields(HeaderFields&&) = default;
    HeaderFields& operator=(const HeaderFields&) = default;
    HeaderFields& operator=(HeaderFields&&) = default;
    ~HeaderFields() {
        SpareStorage<std::string>::give(bytes_);
        SpareStorage<std::vector<Entry>>::give(entries_);
    }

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

    void add(FieldId id, std::string_view name, std::string_view value) {
        // Room for a usual header at once, instead of growing by doubling
        // from a few bytes; most often the storage of an earlier header.
        if (entries_.capacity() == 0) {
            bytes_ = SpareStorage<std::string>::take();
            entries_ = SpareStorage<std::vector<Entry>>::take();
            bytes_.reserve(std::max<size_t>(kUsualBytes, name.size() + value.size()));
            entries_.reserve(kUsualFields);
        }
        const size_t at = bytes_.size();
        const size_t end = at + name.size() + value.size();
        bytes_.resize_and_overwrite(end, [&](char* out, size_t) {
            std::copy(value.begin(), value.end(), std::copy(name.begin(), name.end(), out + at));
            return end;
        });
        entries_.push_back({id, static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                            static_cast<uint32_t>(at + name.size()),
                            static_cast<uint32_t>(value.size())});
    }
    void add(std::string_view name, std::string_view value);

    size_t size() const { return entries_.size(); }
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, entries_.size()}; }

    size_t count(FieldId id) const {
        size_t n = 0;
        for (const Entry& e : entries_) n += e.id == id;
        return n;
    }
    size_t count(std::string_view name) const;
    // The first value, or "" when the field is absent.
    std::string_view operator[](FieldId id) const {
        for (const Entry& e : entries_) {
            if (e.id == id) return at(e).value;
        }
        return {};
    }
    std::string_view operator[](std::string_view name) const;
    // Calls f with every value of a field known by its id, in order.
    template <typename F>
    void forEachValue(FieldId id, F&& f) const {
        for (const Entry& e : entries_) {
            if (e.id == id) f(at(e).value);
        }
    }

    // The bytes of the fields as header lines, for reserving the text they go into.
    size_t textSize() const { return bytes_.size() + 4 * entries_.size(); }

  private:
    struct Entry {
        FieldId id;
        uint32_t nameOffset;
        uint32_t nameLength;
        uint32_t valueOffset;
        uint32_t valueLength;
    };

    Field at(size_t index) const { return at(entries_[index]); }
    Field at(const Entry& e) const {
        const char* bytes = bytes_.data();
        return {e.id, {bytes + e.nameOffset, e.nameLength}, {bytes + e.valueOffset, e.valueLength}};
    }
    bool matches(const Entry& entry, FieldId id, std::string_view name) const;

    static constexpr size_t kUsualBytes = 1024;
    static constexpr size_t kUsualFields = 24;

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
