#pragma once
// The end-of-run report of a benchmark's longest store-lock hold (lock_report.cpp), and a way to
// leave a stretch of it out: a benchmark that also times a pass the desk never makes (one pass
// over a whole large folder, against its floor) keeps that pass's holds out of the figure that
// stands for the desk's own paths. The benchmark prints that pass's holds in rows of its own.
namespace taveno::bench {

class LeftOutOfLockReport {
 public:
  LeftOutOfLockReport();
  ~LeftOutOfLockReport();
  LeftOutOfLockReport(const LeftOutOfLockReport&) = delete;
  LeftOutOfLockReport& operator=(const LeftOutOfLockReport&) = delete;
};

}  // namespace taveno::bench
