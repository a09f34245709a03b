#include "common/out_of_memory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace orvo {

namespace {

[[noreturn]] void out_of_memory() {
    // No allocation here: write(2) straight to stderr.
    constexpr char message[] = "out of memory\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
}

}  // namespace

void make_out_of_memory_fatal() {
    std::set_new_handler(out_of_memory);
}

}  // namespace orvo
