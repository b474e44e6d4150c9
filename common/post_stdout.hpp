// stdout as the programs write it: whole batches under stdout's own lock,
// going on after a short write and waiting while a non-blocking stdout is
// full. The first failure is kept: later batches are dropped and the run
// sends no more.
#pragma once

#include <cstddef>

namespace post {

// Readies stdout before the threads start: a file-size limit then fails a
// write with EFBIG, reported as the write error it is, instead of ending
// the process by SIGXFSZ with nothing said.
void Prepare_stdout();

// Writes the bytes whole under stdout's lock, unless stdout has failed.
void Stdout_sink(const char* bytes, size_t length);

// Takes stdout's own lock, with a bounded backoff first unless turned off
// (for a team that outnumbers the processors); funlockfile releases it.
void Lock_stdout();
void Set_stdout_backoff(bool backoff);

// Writes every byte to stdout; 0, or the errno that stopped it. The caller
// holds stdout's lock.
int Write_stdout(const char* bytes, size_t length);

// Keeps the first failure of stdout; later ones say less.
void Note_stdout_failure(int error);
// The errno of the first write that stdout refused, or 0.
int Stdout_error();
// Nonzero once stdout has failed.
int Output_failed();

// Flushes stdout; returns the exit status, 1 after a write error (reported).
int Finish_output();

}  // namespace post
