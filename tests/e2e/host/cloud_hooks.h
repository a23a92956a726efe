// The test host's cloud: where its sign-in API calls go and which extra CA
// its HTTP client trusts. Test host only; the shipped application has no such
// switch.
#pragma once

namespace qv::app {

// Reads QV_TEST_CLOUD_ORIGIN (a loopback https origin) and QV_TEST_CLOUD_CA
// (a PEM file). Without an origin the calls go to a closed loopback port, so
// that no test ever sends a sign-in request off the machine. Main thread,
// before setup starts the start-up refresh.
void apply_cloud_test_hooks();

}  // namespace qv::app
