#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "downloads/client.h"
#include "downloads/jobs.h"

// The download runner: one task per started attempt of a job. It waits for a slot, fetches a
// plain address into the partial file (one stream, or byte ranges in parallel when the site
// allows it and the file is large), and moves the result into the destination folder or
// copies it into a network folder. Social-site jobs take a slot and go to socialRun.
namespace th {

constexpr int64_t kDlSegmentMin = 4194304;      // totals from here on are fetched in ranges
constexpr int64_t kDlSpaceReserve = 524288000;  // free space kept beside a download
constexpr int64_t kDlStallNanos = 90'000'000'000;

// The runner task. ownerJob: the job belongs to the owner, whose downloads may reach
// private addresses.
void dlRun(std::shared_ptr<DLJob> job, bool ownerJob);

// The segmented transfer of a plain job; throws what ends the attempt.
void dlSegmented(DlCtx& ctx, const DLJobPtr& job, DlClient& client, const std::string& part, const std::string& name,
                 int64_t total, int64_t threads);

// Whether there is room for `need` more bytes beside the job's destination (dl/tmp for a
// network folder): yes when it cannot be measured, when need is not positive, or when at
// least need plus the reserve is free.
bool dlSpaceOK(const DLJob& job, int64_t need);

// The coded form of a request error: coded errors and cancellations unchanged, a text naming
// dlBlocked as dlBlocked, anything else dlNet with its text.
std::exception_ptr dlNetErr(std::exception_ptr e);

// Ends an attempt that did not finish: paused, dropped or failed (logged, stored in Err).
void dlFail(const DLJobPtr& job, std::exception_ptr err);
// Moves the finished partial file into place and marks the job done; throws what fails.
void dlDone(const DLJobPtr& job, const std::string& part, const std::string& name);
// The move alone: the final local path or smb:// address.
std::string dlFinish(const DLJob& job, const std::string& part, const std::string& name);

}  // namespace th
