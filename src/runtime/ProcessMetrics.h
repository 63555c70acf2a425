// The process's own figures for the metrics exposition, read from /proc when the exposition is
// written (nothing is kept between scrapes): the build it runs and the families a Prometheus
// client library calls the process metrics.
#pragma once

#include <string>

// The version of the build (the project's version in CMake).
const char* BuildVersion();
// tessarin_build_info{version="..."} 1.
void WriteBuildInfo(std::string& AOut);
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds; a figure /proc does not give
// is left out.
void WriteProcessMetrics(std::string& AOut);
