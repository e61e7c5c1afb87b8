#pragma once
// An internal fault: the one kind of failure that unwinds. It carries the stack where it was thrown,
// so the fault recovery can report where it came from.
#include <stdexcept>
#include <string>

#include <boost/stacktrace/stacktrace.hpp>

namespace kestrum::frame {

class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& what) : std::runtime_error(what), trace_(1, 64) {}
    const boost::stacktrace::stacktrace& trace() const { return trace_; }

private:
    boost::stacktrace::stacktrace trace_;
};

}  // namespace kestrum::frame
