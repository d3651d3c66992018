// A fresh, empty event log for each test, logging off, built-in filter.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/diagnostics/event_log.h"

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    std::memset(static_cast<void*>(zyl_mplog), 0, sizeof zyl_mplog);
    mplog_sequence = 0;
    zyl_mplog_last_entry = nullptr;
    zyl_mplog_shared = nullptr;
    mp_logging = 0;
    mp_log_alarm_code = 0;
    const int32_t select[] = {80, 87, 0, -1};
    std::memcpy(mplog_event_select, select, sizeof select);
  }
};
