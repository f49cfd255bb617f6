#pragma once
// Values kept by record number: element n belongs to record n. Records are numbered from 1,
// so element 0 is reserved (it is there, so that record n needs no subtraction, but stands
// for no record), and count() is the highest record number held.
#include <cassert>
#include <cstddef>
#include <vector>

namespace duvo {

template <typename T>
class record_vector {
public:
    using value_type = T;
    using reference = typename std::vector<T>::reference;
    using const_reference = typename std::vector<T>::const_reference;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    record_vector() : items_(1) {}
    // Records 1..count, each `value`; a negative count holds none.
    explicit record_vector(int count, const T& value = T{}) : items_(slots(count), value) {}

    // Record n, 0 <= n <= count(): the one conversion from a record number to a place.
    reference operator[](int n) {
        assert(n >= 0 && n <= count());
        return items_[static_cast<std::size_t>(n)];
    }
    const_reference operator[](int n) const {
        assert(n >= 0 && n <= count());
        return items_[static_cast<std::size_t>(n)];
    }

    // The highest record number held.
    int count() const { return static_cast<int>(items_.size()) - 1; }
    bool empty() const { return items_.size() == 1; }

    // Records 1..count from now on (a negative count: none); new ones are `value`.
    void resize(int count) { items_.resize(slots(count)); }
    void resize(int count, const T& value) { items_.resize(slots(count), value); }
    void assign(int count, const T& value) { items_.assign(slots(count), value); }
    // Room for records 1..count without moving them.
    void reserve(int count) { items_.reserve(slots(count)); }
    // Holds the next record number.
    void push_back(const T& value) { items_.push_back(value); }

    // Record 1 and those after it, one after the other: for reading a file into them.
    T* records() { return items_.data() + 1; }
    const T* records() const { return items_.data() + 1; }

    // Records 1..count() in order (the reserved element 0 left out).
    iterator begin() { return items_.begin() + 1; }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin() + 1; }
    const_iterator end() const { return items_.end(); }

    bool operator==(const record_vector&) const = default;

private:
    static std::size_t slots(int count) {
        return static_cast<std::size_t>(count < 0 ? 0 : count) + 1;
    }

    std::vector<T> items_;
};

}  // namespace duvo
