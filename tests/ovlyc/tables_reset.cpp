// Every case of this program starts and ends with the module's operation
// tables, the UDP socket's receiver and sender and the clocks at their
// defaults, whatever a case run before it in the same process installed:
// the cases pass alone, together and in any order.
#include "ovlyc/ovlyc.h"

#include <gtest/gtest.h>

namespace {

class TablesReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { OVLYC_ResetTables(); }
    void OnTestEnd(const testing::TestInfo &) override { OVLYC_ResetTables(); }
};

const bool kInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TablesReset);
    return true;
}();

}  // namespace
