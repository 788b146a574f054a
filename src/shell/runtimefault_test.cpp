#include "shell/runtimefault.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

TEST(RuntimeFault, TheEnvironmentsDocumentedResultsNameTheRuntimesTrouble) {
  struct Case {
    std::uint32_t hr;
    RuntimeFault want;
  };
  const Case cases[] = {
      {0x80070002, RuntimeFault::NotInstalled},     // no runtime, or too old
      {0x8007064E, RuntimeFault::NotInstalled},     // uninstalled meanwhile
      {0x80070032, RuntimeFault::UnsuitableFixed},  // a fixed runtime that is an installed browser
      {0x80070005, RuntimeFault::None},             // the data folder refused: not the runtime's
      {0x8007139F, RuntimeFault::None},             // the data folder in use with other options
      {0x800401F0, RuntimeFault::None},             // COM not started
      {0x00000002, RuntimeFault::None},             // a bare Windows error is no HRESULT of it
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int>(FaultOfEnvironment(c.hr)), static_cast<int>(c.want)) << std::hex << c.hr;
}

}  // namespace
}  // namespace velmo::shell
