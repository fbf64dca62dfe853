// The success rule's table over the fake transport, in virtual time.
#include <gtest/gtest.h>

#include "tests/net/ZumbrilNetTransactionSuccessRuleCases.hpp"

namespace {

class NetTransactionSuccessRule : public NetTransactionTest {};

// A refused or untrusted connection returns before the row's status and body are used. The
// time-out serves a success too late, so a limit that did not work would show as Successfully.
ZMFakeAnswer fakeAnswer(const ZMSuccessRuleCase& row) {
  switch (row.failure) {
    case ZMSuccessRuleFailure::RefusedConnection: return ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost);
    case ZMSuccessRuleFailure::UntrustedCertificate:
      return ZMFakeAnswer::failure(ZMURLErrorCode::ServerCertificateUntrusted);
    // Past the time-outs: the transport gives up after kZMBTimeoutTimeInterval.
    case ZMSuccessRuleFailure::TimedOut: return ZMFakeAnswer::json(200, R"({"success":true})").after(25);
    case ZMSuccessRuleFailure::None: break;
  }
  ZMFakeAnswer answer = ZMFakeAnswer::status(row.statusCode, row.body);
  answer.headers = {{"Content-Type", row.contentType}};
  return answer;
}

TEST_F(NetTransactionSuccessRule, OverTheFakeTransport) {
  for (const ZMSuccessRuleCase& row : successRuleCases()) {
    for (const ZMSuccessRuleKind& kind : kZMSuccessRuleKinds) {
      SCOPED_TRACE(std::string(row.name) + ", " + kind.specName);
      log_.clear();
      // The answer must be queued before the transaction is made, because making it also starts
      // it.
      transport_->enqueueAnswer(kind.path, fakeAnswer(row));
      const auto netTransaction = kind.held ? makeIdentityLink() : make(kind.specName);
      runUntilIdle();
      // Thirty virtual seconds pass both the transport's limit and the late answer at 25, so a
      // second completion would have run by the time of the check.
      advanceBy(30);
      expectSuccessRuleOutcome(row, kind, netTransaction, *completions_, *sendQueue_,
                               count("WARNING - response responseData json serialization failed with an error"));
      if (row.failure == ZMSuccessRuleFailure::TimedOut) {
        // The clock is virtual, so no allowance for scheduling is needed.
        EXPECT_DOUBLE_EQ(netTransaction->elapsedTimeInterval(), kZMBTimeoutTimeInterval);
      }
    }
  }
}

}  // namespace
