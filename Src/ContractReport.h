// ContractReport.h: how the library reports a failed precondition.
#pragma once

namespace Vorn {
namespace Contract {

// Reports that inCondition does not hold in inFunction (at inSourcePath,
// inLine) through hesk's contract-violation reporting. Returns when the report
// returns, so the caller goes on as its contract says; lets the report's
// exception pass when it throws.
void Report(const char* inCondition, const char* inFunction, const char* inSourcePath, int inLine);

}  // namespace Contract
}  // namespace Vorn
