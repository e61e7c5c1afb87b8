// The upload: signed parameters from the query string, the content from the multipart part "file".
#include <fcntl.h>

#include "auth/form_fill.hpp"
#include "auth/service_token.hpp"
#include "auth/signature.hpp"
#include "base.hpp"
#include "frame/log.hpp"
#include "frame/multipart.hpp"
#include "frame/system_error_text.hpp"
#include "frame/unique_fd.hpp"
#include "storage/make_directories.hpp"
#include "storage/paths.hpp"
#include "storage/replies.hpp"
#include "storage/store_content.hpp"

namespace kestrum {

asio::awaitable<void> Base::upload(frame::Context& ctx) const {
    auth::SSO record;
    auth::fillFromQuery(ctx.rawQuery(), record);  // a bad parameter shows as a failed test below
    if (auth::expired(record, auth::nowSeconds()))
        co_return co_await RJson(ctx, 402, storage::reply::SignatureExpired);
    if (!auth::signatureMatches(record, auth::serviceToken()))
        co_return co_await RJson(ctx, 402, storage::reply::SignatureMismatch);

    // Nothing of the body is read before this line.
    auto form = co_await frame::readMultipartForm(ctx, ctx.header("Content-Type"));
    // The form parser also refuses a query holding a pair it cannot decode, though the fill skipped it.
    if (!form || auth::decodeQuery(ctx.rawQuery()).faulty)
        co_return co_await RJson(ctx, 402, storage::reply::FileNotReceived);
    auto files = form->files.find("file");
    if (files == form->files.end() || files->second.empty())
        co_return co_await RJson(ctx, 402, storage::reply::FileNotReceived);
    const frame::FilePart& part = files->second.front();

    if (!storage::confinedToRoot(record.FilePath))
        co_return co_await RJson(ctx, 402, storage::reply::FileNotCreated);
    std::string storagePath = storage::storagePathOf(record.FilePath);
    if (storage::makeDirectories(storage::directoryOf(storagePath)))
        co_return co_await RJson(ctx, 402, storage::reply::FolderNotCreated);

    int openError = EINVAL;
    frame::UniqueFd stored;
    if (!storage::holdsNul(storagePath)) {
        stored.reset(::open(storagePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
        openError = errno;
    }
    if (!stored) {
        frame::logLine("open " + storagePath + ": " + frame::describeErrno(openError));
        co_return co_await RJson(ctx, 402, storage::reply::FileNotCreated);
    }
    // The part's content is always readable here: in memory, or kept open in its unlinked spill file.

    auto failure = co_await storage::storeContent(part, stored.get(), storagePath);
    if (failure) {
        frame::logLine(*failure);
        co_return co_await RJson(ctx, 402, storage::reply::UploadFailed);
    }
    co_await RJson(ctx, 200, storage::reply::Uploaded);
}  // the stored file closes here, after the reply

}  // namespace kestrum
