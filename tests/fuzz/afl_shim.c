/* GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every
 * basic block. AFL++'s own GCC plugin (afl-g++-fast) refuses Debian's g++ 12,
 * so this hook feeds the edges into the shared-memory map of AFL++'s runtime
 * (afl-compiler-rt.o: forkserver, map, persistent mode) instead: the edge
 * from the previous block to this one, hashed from the two return addresses,
 * as AFL's classic instrumentation does. The harnesses link it with
 * libAFLDriver.a, which provides main(). Not instrumented itself. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

/* The fuzz build sets AFL_MAP_SIZE to this (the runtime's default). */
#define MORVATH_AFL_MAP_SIZE 65536u

static __thread uintptr_t prev_location;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  /* Spread the addresses, which are close together and aligned. */
  uintptr_t location = (pc ^ (pc >> 12) ^ (pc >> 24)) * 0x9E3779B1u;
  location = (location >> 8) & (MORVATH_AFL_MAP_SIZE - 1);
  __afl_area_ptr[location ^ prev_location]++;
  prev_location = location >> 1;
}
