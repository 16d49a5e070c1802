// What rank 0 sends every rank once per computation: the input (normalized
// polynomials over Q) and the record of its first run (a trace, in the form
// of the trace file: learn/learn_file.h), as bytes; and the rationals of a
// rank's part of the result.
// Words are in the machine's byte order: the ranks of a run share it.
#pragma once

#include <string>
#include <vector>

#include "host/memory.h"
#include "modular/modular.h"
#include "modular/trace.h"
#include "monomials/order.h"

// The record of the first run, modulo p, of the normalized input in order
// (which needs one variable at least).
std::string mpi_record_write(const trace &t, const std::vector<modular_poly> &in, uint32_t p,
                             const monomial_order &order);
// False, with what is wrong in *why, when the bytes are not a whole trace.
bool mpi_record_read(const std::string &bytes, trace *t, std::string *why);

std::string mpi_record_input(const std::vector<modular_poly> &in);
bool mpi_record_read_input(const std::string &bytes, std::vector<modular_poly> *in, std::string *why);

// A rank's part of the result: its count, the sizes of its blocks of
// rationals, then the blocks, each written (and read) on a worker.
std::string mpi_record_rationals(const mem_vector<mpq_class> &q);
// The rationals of the parts in turn into *q; false when one is not whole.
bool mpi_record_read_rationals(const std::vector<std::string> &parts, mem_vector<mpq_class> *q);
