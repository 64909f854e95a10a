// The legacy reader's error value and its conversions.
#include "ostvan_error.h"

namespace ostvan {

// The code and message live behind one pointer, and an error without that record is the empty,
// no-error value.
OstvanError::OstvanError(uint16_t exit_code, std::string message)
    : record_(std::make_unique<Record>(Record{std::move(message), exit_code})) {}

OstvanError::~OstvanError() = default;

// An empty error gains no location, while each call on a real one appends one more "at
// file:line:column" line.
void OstvanError::add_context(Location where) {
    if (!record_) return;
    std::string& m = record_->message;
    m += "\n at ";
    m += where.file;
    m += ':';
    m += std::to_string(where.line);
    m += ':';
    m += std::to_string(where.column);
}

uint16_t OstvanError::exit_code() const noexcept { return record_ ? record_->exit_code : 0; }

// An empty error reports code 0 and this static empty string, so the returned reference stays
// valid.
const std::string& OstvanError::message() const noexcept {
    static const std::string none;
    return record_ ? record_->message : none;
}

OstvanError err_exit_code(uint16_t exit_code, std::string message, Location where) {
    OstvanError e(exit_code, std::move(message));
    e.add_context(where);
    return e;
}

IoError short_read() { return IoError{IoKind::UnexpectedEof, "failed to fill whole buffer", {}}; }

// An error carried inside the source comes back without a new location line; otherwise an
// unexpected end becomes code 3 and any other failure code 33.
OstvanError from_io(IoError e, Location where) {
    if (e.inner) return std::move(e.inner);
    return err_exit_code(e.kind == IoKind::UnexpectedEof ? 3 : 33, std::move(e.text), where);
}

OstvanError send_on_closed_channel(Location where) {
    return err_exit_code(103, "sending on a closed channel", where);
}

OstvanError receive_on_closed_channel(Location where) {
    return err_exit_code(103, "receiving on a closed channel", where);
}

}  // namespace ostvan
