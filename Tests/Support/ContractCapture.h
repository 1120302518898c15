// ContractCapture: records every contract report made while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hesk/TestHooks.h"

namespace VornTest {

class ContractCapture {
public:
    enum class Mode { kReturn, kThrow };

    explicit ContractCapture(Mode inMode = Mode::kReturn);
    ~ContractCapture();
    ContractCapture(const ContractCapture&) = delete;
    ContractCapture& operator=(const ContractCapture&) = delete;

    std::vector<hesk::testing::ContractReport> Reports() const;
    // The condition texts, in order.
    std::vector<std::string> Conditions() const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<hesk::testing::ContractReport> mReports;
    hesk::testing::ContractReportHook mPreviousHook;
    bool mPreviousThrow;
};

// The exception a throwing report raises.
bool IsContractError(const std::exception& inError);

}  // namespace VornTest
