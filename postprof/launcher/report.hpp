// The reports of a run, each from the model alone: for a person, as CSV,
// as a trace, and saved CSV profiles compared.
#pragma once

#include "compare.hpp"
#include "profile.hpp"
#include "report_csv.hpp"
#include "report_text.hpp"
#include "trace.hpp"
