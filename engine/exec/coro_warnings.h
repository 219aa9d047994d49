// g++ 12 reports -Wmismatched-new-delete on every Asio coroutine frame (the frame's own
// operator new/delete pair is matched; the warning is a false positive). Included first by
// sources that define coroutines.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
