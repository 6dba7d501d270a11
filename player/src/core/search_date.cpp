/*
 * Lists on a worker thread the days that have recordings, and hands them to TSearchDate on the
 * user-interface thread. The worker collects day codes from each drive's DVRDat folder, merging
 * days found on several drives, and unless stopped posts one copy of them. TSearchDate owns a
 * shared pointer to a pointer to itself and gives the worker only a weak one. AddDates then
 * refreshes the selected month and repaints.
 */
#include "search_date.h"

#include <dirent.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>

#include "record_names.h"
#include "drives.h"
#include "platform/drives.h"

namespace kestrel {

// Drives is filled before the thread starts, so Execute reads a finished list without locking.
TThreadSearchDate::TThreadSearchDate(std::weak_ptr<TSearchDate*> target) : target_(std::move(target)) {
    ListRecordDrives(Drives);
    thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// Stop is requested first so Execute leaves its loops at the next check. The join then waits, so
// Drives and Dates outlive the worker.
TThreadSearchDate::~TThreadSearchDate() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void TThreadSearchDate::Execute(std::stop_token stop) {
    for (const auto& drive : Drives) {
        if (stop.stop_requested()) break;
        auto root = platform::drives::toNative(drive + ":\\DVRDat");
        if (!root) continue;
        DIR* dir = ::opendir(root->c_str());
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            if (stop.stop_requested()) break;
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Only folders name days; a name that cannot tell is looked at.
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
            if (e->d_type != DT_DIR) {
                std::error_code ec;
                // is_directory follows a link, and an error counts as not a folder.
                if (!std::filesystem::is_directory(*root / name, ec)) continue;
            }
            TDateTime date;
            if (!ParseYYYYMMDD(name, date)) continue;
            // Re-formatting the parsed date gives one code per day however the folder was spelled,
            // so the same day on two drives is kept once.
            std::string code = FormatDateCode(date);
            if (std::find(Dates.begin(), Dates.end(), code) == Dates.end()) Dates.push_back(std::move(code));
        }
        ::closedir(dir);
    }
    if (!stop.stop_requested()) {
        // The hand-over runs on the user-interface thread, and only while the
        // TSearchDate still exists.
        if (auto* app = QCoreApplication::instance()) {
            // The lambda copies the weak pointer and the dates, so it needs nothing of this thread
            // object, which may be gone when it runs.
            QMetaObject::invokeMethod(
                app,
                [target = target_, dates = Dates] {
                    if (auto t = target.lock(); t && *t) (*t)->AddDates(dates);
                },
                Qt::QueuedConnection);
        }
    }
    // Set even when stopped, and possibly before the queued hand-over has run.
    finished_ = true;
}

// self_ exists before the thread is created, so the weak pointer the thread receives has a live
// owner.
TSearchDate::TSearchDate() : self_(std::make_shared<TSearchDate*>(this)) {
    thread_ = std::make_unique<TThreadSearchDate>(self_);
}

// Clearing *self_ first makes a hand-over that already locked its copy see null. Resetting thread_
// last stops and joins the worker.
TSearchDate::~TSearchDate() {
    *self_ = nullptr;
    self_.reset();
    thread_.reset();
}

void TSearchDate::AddDates(const TStringList& dates) {
    Dates.insert(Dates.end(), dates.begin(), dates.end());
    // Listed becomes true even when no dates were found.
    listed_ = true;
    if (CalendarMonth) {
        auto [year, month] = CalendarMonth();
        SelectMonth(year, month);
    }
    if (RepaintCalendar) RepaintCalendar();
}

void TSearchDate::SelectMonth(int year, int month) {
    // Days is rebuilt from Dates on every call; codes that fail to parse are skipped, and DayCount
    // follows its size.
    Days.clear();
    for (const auto& code : Dates) {
        TDateTime d;
        if (!ParseYYYYMMDD(code, d)) continue;
        DateParts p = DecodeDateTime(d);
        if (p.year == year && p.month == month) Days.push_back(static_cast<std::uint16_t>(p.day));
    }
    DayCount = static_cast<int>(Days.size());
}

int TSearchDate::IndexOfDay(int day) const {
    for (int i = 0; i < DayCount; ++i)
        if (Days[static_cast<size_t>(i)] == day) return i;
    return -1;
}

TDateTime TSearchDate::GetDate(int i) const {
    TDateTime d = 0;
    // Returns 0 for an index out of range or for a code that does not parse.
    if (i < 0 || i >= Count() || !ParseYYYYMMDD(Dates[static_cast<size_t>(i)], d)) return 0;
    return d;
}

}  // namespace kestrel
