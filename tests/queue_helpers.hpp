// What the tests, the fuzz target and the queue reader do with a queue file
// that the receiver itself does through its engine: one text at a time.
#pragma once
#include <cstdint>
#include <string>

#include "delivery/queue/queue_file.hpp"

namespace ql::testing_queue {

// The oldest text out arrived (texts the tests send carry no tag).
inline void finish(QueueFile& q) {
    std::uint64_t arrived = 0, given_up = 0;
    (void)q.settle(0, true, arrived, given_up);
}

// A queue of command texts; false when it is not ok.
inline bool open_commands(QueueFile& q, const std::string& path, const std::string& temp, QueueFile::Taken& taken) {
    unsigned version = 0;
    return q.open(path.c_str(), temp.c_str(), QueueKind::commands, taken, version) == QueueFile::Opened::ok;
}

inline bool append_one(QueueFile& q, const char* text, std::size_t len, std::uint64_t& dropped) {
    QueueFile::Text one{text, len};
    return q.append(&one, 1, dropped);
}

}  // namespace ql::testing_queue
