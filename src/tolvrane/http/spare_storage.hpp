#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace tolvrane::http {

// Emptied containers whose storage the next user on the same thread takes
// over: the header stores and header texts of a request are made and dropped
// once per request, and would each cost an allocation and a free. A thread
// keeps a few, none smaller than a header usually needs nor larger than
// kLargestBytes; what is not kept is freed as usual.
template <typename Container>
class SpareStorage {
  public:
    static constexpr size_t kKept = 8;
    static constexpr size_t kSmallestBytes = 256;
    static constexpr size_t kLargestBytes = size_t{16} * 1024;

    // An empty container, with the storage of one given back if there is one.
    static Container take() {
        Slots& slots = threadSlots();
        if (slots.count == 0) return Container();
        return std::move(slots.items[--slots.count]);
    }

    // Keeps the container's storage for the next take, if it is worth keeping.
    static void give(Container& container) {
        Slots& slots = threadSlots();
        const size_t bytes = container.capacity() * sizeof(typename Container::value_type);
        if (slots.count == kKept || bytes < kSmallestBytes || bytes > kLargestBytes) return;
        container.clear();
        slots.items[slots.count++] = std::move(container);
    }

  private:
    struct Slots {
        std::array<Container, kKept> items;
        size_t count = 0;
    };
    static Slots& threadSlots() {
        thread_local Slots slots;
        return slots;
    }
};

}  // namespace tolvrane::http
