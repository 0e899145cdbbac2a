/*
 * Hands each libFuzzer input to the log-recovery target, which aborts on a finding.
 */
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLogRecovery(data, size);
    // libFuzzer expects zero here, whatever the input held.
    return 0;
}
