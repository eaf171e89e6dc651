// The dry run: what an install with checked named answers would do, printed
// and nothing changed. Each part of the plan comes from the code that does
// the work (the copy list, the archive reader, the CONFIG.SYS text, the
// program entry), so that plan and work cannot drift apart.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "files/file_system.h"
#include "installer/answers.h"
#include "system/info_segment.h"

namespace qinstall {

// Prints the plan and returns the status the run would end with; `reasons`
// gets the lines the run would write on standard error for a failed step or
// an early end (UTF-8), as it words them. The run's unpacking comes from the
// same engine in plan mode, so that plan and run agree on every archive.
ExitStatus PrintPlan(FileSystem& files, const GlobalInfoSegment& systemInfo,
                     const CheckedAnswers& answers, std::ostream& out,
                     std::vector<std::string>& reasons);

}  // namespace qinstall
