// The removal: one file, symbolic link or empty directory under the storage root; never recursive.
#include <unistd.h>

#include <cerrno>

#include "auth/content_fill.hpp"
#include "auth/service_token.hpp"
#include "auth/signature.hpp"
#include "base.hpp"
#include "storage/paths.hpp"
#include "storage/replies.hpp"

namespace kestrum {

namespace {

bool removeEntry(const std::string& storagePath) {
    if (storage::holdsNul(storagePath)) return false;
    int result;
    do result = ::unlink(storagePath.c_str());
    while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    do result = ::rmdir(storagePath.c_str());
    while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

asio::awaitable<void> Base::Remove(frame::Context& ctx) const {
    auth::SSO record;
    co_await auth::fillByContentType(ctx, record);  // a bad parameter shows as a failed signature below
    if (!auth::signatureMatches(record, auth::serviceToken()))
        co_return co_await RJson(ctx, 402, storage::reply::SignatureMismatch);
    if (!storage::confinedToRoot(record.FilePath))
        co_return co_await RJson(ctx, 402, storage::reply::RemoveFailed);
    if (!removeEntry(storage::storagePathOf(record.FilePath)))
        co_return co_await RJson(ctx, 402, storage::reply::RemoveFailed);
    co_await RJson(ctx, 200, storage::reply::Removed);
}

}  // namespace kestrum
