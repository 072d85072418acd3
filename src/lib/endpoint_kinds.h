// endpoint_kinds.h - the kinds a kwx_source or kwx_sink is of
#pragma once

// 0 stays no kind, so that a zeroed source or sink is refused.
enum SourceKind : int { SOURCE_BUFFER = 1, SOURCE_FILE = 2, SOURCE_FD = 3, SOURCE_CALLBACK = 4, SOURCE_PATH = 5 };
enum SinkKind : int { SINK_BUFFER = 1, SINK_FILE = 2, SINK_FD = 3, SINK_CALLBACK = 4, SINK_PATH = 5 };
