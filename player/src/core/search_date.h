// The days that have recordings: every day folder on the fixed and network
// drives, listed once at start-up by a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "datetime.h"

namespace kestrel {

class TSearchDate;

// Lists the "DVRDat" folder of every drive into its own Dates and hands them
// to the TSearchDate on the user-interface thread. The drive list is taken
// on the thread that creates it.
class TThreadSearchDate {
public:
    TThreadSearchDate(std::weak_ptr<TSearchDate*> target);
    // Stops the listing and waits for it; a hand-over still queued then
    // finds no target and does nothing.
    ~TThreadSearchDate();

    TStringList Drives;
    TStringList Dates;
    bool Finished() const { return finished_; }

private:
    void Execute(std::stop_token stop);

    std::weak_ptr<TSearchDate*> target_;
    std::atomic<bool> finished_{false};
    std::jthread thread_;
};

class TSearchDate {
public:
    // Starts the date listing at once. Needs a QCoreApplication on this
    // thread for the hand-over.
    TSearchDate();
    ~TSearchDate();
    TSearchDate(const TSearchDate&) = delete;
    TSearchDate& operator=(const TSearchDate&) = delete;

    TStringList Dates;          // "YYYYMMDD", in the order found, no duplicates
    std::vector<std::uint16_t> Days;  // day numbers of the selected month
    int DayCount = 0;

    // The main window's calendar: its shown year and month, and a repaint.
    // AddDates selects that month and repaints when they are set.
    std::function<std::pair<int, int>()> CalendarMonth;
    std::function<void()> RepaintCalendar;

    void AddDates(const TStringList& dates);
    void SelectMonth(int year, int month);
    int IndexOfDay(int day) const;
    TDateTime GetDate(int i) const;
    int Count() const { return static_cast<int>(Dates.size()); }
    // The listing thread has handed its dates over.
    bool Listed() const { return listed_; }
    // The listing thread has ended (its hand-over may still be queued).
    bool ThreadFinished() const { return thread_ && thread_->Finished(); }

private:
    std::shared_ptr<TSearchDate*> self_;
    std::unique_ptr<TThreadSearchDate> thread_;
    bool listed_ = false;
};

}  // namespace kestrel
