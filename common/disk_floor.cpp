/*
 * Tracks the free blocks and inodes above a 5 % floor of the output's file system, charging each
 * write against the room seen at the last statvfs look until the next one. floor_allows is asked
 * before a write: it looks when SpaceFloor says a look is due, then judges growth, with a stricter
 * test while the floor is already met. floor_wrote and floor_write_failed report afterwards. The
 * process-wide SpaceFloor, the below flag and the directory buffer are shared by these calls.
 */
#include "common/disk_floor.hpp"

#include <sys/statvfs.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/clock.hpp"
#include "common/diag.hpp"
#include "common/prefix.hpp"
#include "common/settings.hpp"

namespace ql {

// With 4096-byte blocks, 1 byte rounds to 4096, shifts to 1 block, and the extra block gives 2;
// 4097 bytes give 3.
std::uint64_t SpaceFloor::blocks_of(std::size_t bytes) const {
    std::uint64_t rounded = bytes + block_size_ - 1;
    return (block_shift_ >= 0 ? rounded >> block_shift_ : rounded / block_size_) + 1;
}

std::uint64_t SpaceFloor::keep_back() const {
    std::uint64_t writes = writes_[0] + writes_[1];
    if (writes == 0) return 0;
    // With 4096-byte blocks per_block is 340, so 341 writes take 2 extent blocks and 1 index
    // block; 1024-byte blocks give 84 a block, so 8400 writes take 100 and 2.
    std::uint64_t per_block = block_size_ > 24 ? (block_size_ - 12) / 12 : 1;
    std::uint64_t extent_blocks = (writes + per_block - 1) / per_block;
    return extent_blocks + (extent_blocks + per_block - 1) / per_block + files_made_[0] + files_made_[1];
}

bool SpaceFloor::must_look(std::size_t bytes, bool new_file, std::int64_t now_ms) const {
    if (!ever_ || exhausted_ || now_ms - looked_at_ >= look_interval_ms) return true;
    // Only what was written since can have made the last look too gloomy (the
    // estimate is generous); without that, below the floor it stays a second.
    if (spent_blocks_ == 0) return false;
    return !fits(bytes, new_file);
}

static std::uint64_t above(std::uint64_t free, std::uint64_t total) {
    // The floor rounds up: 5 % of 1001 blocks is 51, so 52 available leaves 1 above it.
    std::uint64_t floor = (total * floor_percent + 99) / 100;
    return free > floor ? free - floor : 0;
}

void SpaceFloor::looked(const Room& room, std::int64_t now_ms) {
    block_size_ = room.block_size == 0 ? 4096 : room.block_size;
    block_shift_ = std::has_single_bit(block_size_) ? std::countr_zero(block_size_) : -1;
    count_blocks_ = room.blocks != 0;
    room_blocks_ = above(room.blocks_avail, room.blocks);
    count_files_ = room.files != 0;
    room_files_ = above(room.files_avail, room.files);
    resume_blocks_ = room.blocks / 100;
    resume_files_ = room.files / 100;
    spent_blocks_ = spent_files_ = 0;
    // Every half window the newer counts move to the older slot, and both are cleared when a whole
    // window passed since the half began. A look at 31000 after one at 0 moves the writes to the
    // older half; one at 62000 then drops them, the newer half being empty.
    if (now_ms - half_began_ >= writeback_ms / 2) {
        // A whole half with nothing written leaves nothing unwritten behind.
        bool idle = now_ms - half_began_ >= writeback_ms;
        writes_[1] = idle ? 0 : writes_[0];
        files_made_[1] = idle ? 0 : files_made_[0];
        writes_[0] = files_made_[0] = 0;
        half_began_ = now_ms;
    }
    looked_at_ = now_ms;
    ever_ = true;
    exhausted_ = false;
    reckon_keep_back();
}

bool SpaceFloor::fits(std::size_t bytes, bool new_file, bool resuming) const {
    std::uint64_t more_blocks = resuming ? resume_blocks_ : 0, more_files = resuming ? resume_files_ : 0;
    if (count_blocks_ && spent_blocks_ + blocks_of(bytes) + more_blocks + keep_back_ > room_blocks_) return false;
    return !count_files_ || spent_files_ + (new_file ? 1 : 0) + more_files <= room_files_;
}

void SpaceFloor::spent(std::size_t bytes, bool new_file) {
    spent_blocks_ += blocks_of(bytes);
    ++writes_[0];
    if (new_file) {
        ++spent_files_;
        ++files_made_[0];
    }
    reckon_keep_back();
}

namespace {

SpaceFloor space;
bool below = false;
char directory[prefix_directory_max + 1];

// The prefix's directory, as the lines name it and statvfs looks at it.
const char* prefix_directory(const char* prefix) { return ql::prefix_directory(prefix, directory); }

void look(const char* prefix, std::int64_t now_ms) {
    struct statvfs st {};
    if (::statvfs(prefix_directory(prefix), &st) != 0) {
        // Nothing to judge by (the directory is gone): the writes themselves will say.
        space.looked(Room{}, now_ms);
        return;
    }
    space.looked(Room{st.f_frsize, st.f_blocks, st.f_bavail, st.f_files, st.f_favail}, now_ms);
}

}  // namespace

bool floor_allows(const char* prefix, std::size_t len, bool grows, bool new_file) {
    std::int64_t now = monotonic_ms();
    // The look comes before the grows test, so a write that only replaces a file still keeps the
    // figures current.
    if (space.must_look(len, new_file, now)) look(prefix, now);
    if (!grows) return true;
    // below is passed as resuming: once refused, output resumes only with 1 % of the file system
    // to spare beyond the write, and each change of state prints a single line.
    bool fits = space.fits(len, new_file, below);
    if (fits && below) {
        below = false;
        diag("> wieder genug Platz in %s\n", prefix_directory(prefix));
    } else if (!fits && !below) {
        below = true;
        diag("Fehler: weniger als %u %% frei in %s, keine Ausgabe\n", floor_percent, prefix_directory(prefix));
    }
    return fits;
}

void floor_wrote(std::size_t len, bool new_file) { space.spent(len, new_file); }

void floor_write_failed(int error) {
    if (error == ENOSPC || error == EDQUOT) space.exhausted();
}

}  // namespace ql
