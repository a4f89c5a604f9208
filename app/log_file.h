#pragma once

namespace velmora {

// From this call on, every byte the program writes to standard output and
// standard error (C++ streams, C streams and the descriptors themselves) still
// reaches the console and is also copied into <data folder>/<product>.log; the
// log of the previous run becomes <product>-previous.log. Does nothing when a
// log was already attempted in this process or FARROW_NO_LOG_FILE is set (any
// value). Never throws: without a data folder or a writable log file the
// program simply runs without a log.
void open_log_file();

// Flushes every output stream, gives standard output and standard error their
// console back and waits until everything written so far is in the log. Runs
// by itself at normal exit; call it before replacing the process image (a
// restart). Further calls do nothing.
void close_log_file();

// Closes the log as close_log_file does and forgets that one was attempted,
// so that open_log_file opens one again.
void reset_log_file();

}  // namespace velmora
