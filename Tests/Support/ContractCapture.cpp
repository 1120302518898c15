/*
 * Takes over the contract-report hook and the throw setting on construction, appends each report
 * to a list under a mutex, and puts both back on destruction, so nested captures must end in
 * reverse order.
 */
#include "Support/ContractCapture.h"

#include "hesk/config/ThrowError.h"

namespace VornTest {

ContractCapture::ContractCapture(Mode inMode)
{
    mPreviousHook =
        hesk::testing::SetContractReportHook([this](const hesk::testing::ContractReport& inReport) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back(inReport);
        });
    mPreviousThrow = hesk::testing::SetContractReportsThrow(inMode == Mode::kThrow);
}

ContractCapture::~ContractCapture()
{
    hesk::testing::SetContractReportsThrow(mPreviousThrow);
    hesk::testing::SetContractReportHook(mPreviousHook);
}

std::vector<hesk::testing::ContractReport> ContractCapture::Reports() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports;
}

std::vector<std::string> ContractCapture::Conditions() const
{
    std::vector<std::string> conditions;
    // Reports() copies the list under the lock, so the loop runs on a snapshot; holding mMutex
    // here too would deadlock, as std::mutex is not recursive.
    for (const auto& report : Reports()) {
        conditions.push_back(report.mCondition);
    }
    return conditions;
}

void ContractCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReports.clear();
}

bool IsContractError(const std::exception& inError)
{
    return dynamic_cast<const hesk::config::Error*>(&inError) != nullptr;
}

}  // namespace VornTest
