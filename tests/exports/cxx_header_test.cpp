// The caller of every exported function compiled as C++. Through the header's
// extern "C" block it imports the plain names, exactly as the C build of the
// same calls does; the test run checks its import table for that.
#include "c_header_test.c"
