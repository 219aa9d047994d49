// A list field that the document may also give as one bare value: "domain": "a.com" and
// "domain": ["a.com"] decode alike. It is a plain vector otherwise and is always written as a list.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace engine::option {

template <class T>
struct Listable : std::vector<T> {
  using std::vector<T>::vector;
  Listable() = default;
  Listable(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

}  // namespace engine::option
