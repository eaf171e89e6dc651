// The dry run: what an install with checked named answers would do, printed
// and nothing changed. Each part of the plan comes from the code that does
// the work (the copy list, the archive reader, the CONFIG.SYS text, the
// program entry), so that plan and work cannot drift apart.
#pragma once

#include <ostream>

#include "installer/answers.h"
#include "platform/file_system.h"
#include "platform/outcome.h"
#include "platform/system_services.h"

namespace qinstall {

// Prints the plan and returns the status the run would end with.
ExitStatus PrintPlan(FileSystem& files, const GlobalInfoSegment& systemInfo,
                     const CheckedAnswers& answers, std::ostream& out);

}  // namespace qinstall
