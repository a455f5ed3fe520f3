// The plain sentence a dialog's alert opens with: what happened and what to do, by the kind of
// failure. The failure's own text follows it in the alert.
#pragma once

#include <string>

#include "common/failure_kind.h"

namespace ferntide {

std::string failure_sentence(FailureKind kind);

}  // namespace ferntide
