#pragma once

namespace orvo {

// Makes running out of memory end the process at once, with "out of memory" on stderr, instead
// of an exception that some handler might catch and carry on from half-done: nothing in either
// program can recover soundly from a failed allocation. Called first thing in main().
void make_out_of_memory_fatal();

}  // namespace orvo
