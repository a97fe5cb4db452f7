/*
 * Installs a handler for SIGINT and SIGTERM that only stores the arriving signal number in one
 * atomic shared by every instance. The destructor puts back the handlers saved at construction,
 * and received() reads the stored number.
 */
#include "storage/s3/interrupt.hpp"

#include <atomic>

namespace vela::storage::s3 {

namespace {

std::atomic<int> g_received{0};

extern "C" void note_signal(int signal) { g_received.store(signal); }

}  // namespace

InterruptWatch::InterruptWatch() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);
}

InterruptWatch::~InterruptWatch() {
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
}

int InterruptWatch::received() { return g_received.load(); }

}  // namespace vela::storage::s3
