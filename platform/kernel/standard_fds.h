// The three standard descriptors, open before anything else is: a program started with
// one of them closed (2>&-) would hand that number to the next file it opens, a chip's
// contents or a log, and its own messages would then be written into that file.
#pragma once

namespace qvkernel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call first in main,
// before any file is opened. false: one could not be opened (no /dev/null), and the
// program had better not run.
bool keep_standard_descriptors();

}  // namespace qvkernel
