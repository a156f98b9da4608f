// What Debian 12's static C++ runtime (GCC 12's libstdc++.a) reads from the
// C library beyond glibc 2.31, for modules that load on older systems
// (cmake/manylinux.cmake).
//
// glibc 2.32 added __libc_single_threaded, which the runtime reads to skip
// atomic operations (reference counts, static initialisation guards) while
// a process has one thread. An older system has no such variable, and a
// module that refers to it fails to load. This copy, local to the module,
// is always zero, "more threads may run": the runtime always takes the
// atomic path, as it does with any glibc before 2.32.
extern "C" {
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;
}
