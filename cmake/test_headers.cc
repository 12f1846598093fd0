// The source of the target kivo_test_headers, which only exists to compile
// the tests' precompiled headers (CMakeLists.txt); it defines nothing.
