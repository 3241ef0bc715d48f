// A field's kind by the rule the message's one pass follows (see
// forwarding/mqtt_record.hpp), written plainly: the tests and the fuzz target
// hold the pass to it.
#pragma once
#include <cstddef>

#include "forwarding/mqtt_record.hpp"

namespace ql {

inline FieldKind field_kind(const char* bytes, std::size_t len) {
    std::size_t from = 0, to = len;
    while (from < to && bytes[from] == ' ') ++from;
    while (to > from && bytes[to - 1] == ' ') --to;
    if (from == to) return FieldKind::empty;
    std::size_t i = from;
    if (bytes[i] == '-') ++i;
    auto digits = [&] {
        std::size_t start = i;
        while (i < to && bytes[i] >= '0' && bytes[i] <= '9') ++i;
        return i > start;
    };
    if (!digits()) return FieldKind::text;
    if (i < to && bytes[i] == '.') {
        ++i;
        if (!digits()) return FieldKind::text;
    }
    return i == to ? FieldKind::number : FieldKind::text;
}

}  // namespace ql
