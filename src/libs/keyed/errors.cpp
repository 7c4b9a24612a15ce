// Errors of the keyed-file layer: every operation stores one code, the errno
// of the failing call and an extra number (key index or file offset) in the
// control area and returns the code; the caller that can act turns it into
// a message of catalog set 1110 through msg_tarverr or fill_tarverr. The
// arguments are the same in both: the path, then for index failures (codes
// above 400) the index layer's text, else the extra number and the errno.
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "src/libs/keyed/keyed_int.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace keyed {

// Codes above this come from the index; their text adds the index's own.
constexpr int kIndexCodes = 400;

int set_err(tarv_ca* ca, int code, int err, long extra) {
  ca->code = static_cast<short>(code);
  ca->saved_errno = err;
  ca->extra = extra;
  return code;
}

int check_ca(const tarv_ca* ca) {
  if (ca == nullptr) return TARV_ENULLCA;
  if (ca->magic != TARV_MAGIC) return TARV_EBADCA;
  return 0;
}

void format_message(tarv_ca* ca, char* buf, int code) {
  const std::span<char> out(buf, TARV_MSGSIZE);
  const msg::Id id{TARV_MSGSET, code};
  unsigned short len = TARV_MSGSIZE;
  const char* path = ca->path != nullptr ? ca->path : "";
  if (code > kIndexCodes) {
    errno = ca->saved_errno;
    const char* bt = str_bterror(ca->index);
    std::string bttext = bt != nullptr ? bt : "";
    msg::to_buffer(out, &len, id, path, bttext);
  } else if (ca->saved_errno != 0) {
    msg::to_buffer(out, &len, id, path, static_cast<int>(ca->extra), msg::Errno{ca->saved_errno});
  } else {
    msg::to_buffer(out, &len, id, path, static_cast<int>(ca->extra));
  }
  buf[TARV_MSGSIZE - 1] = '\0';
}

void format_code(char* buf, int code) {
  unsigned short len = TARV_MSGSIZE;
  msg::to_buffer(std::span<char>(buf, TARV_MSGSIZE), &len, msg::Id{TARV_MSGSET, code});
}

}  // namespace keyed

using keyed::check_ca;

int tarverrcheck(tarv_ca* ca, int* code, int* saved_errno) {
  int rc = check_ca(ca);
  int c = rc != 0 ? rc : ca->code;
  int e = rc != 0 ? 0 : ca->saved_errno;
  if (code != nullptr) *code = c;
  if (saved_errno != nullptr) *saved_errno = e;
  return c;
}

int msg_tarverr(tarv_ca* ca, char* buf) {
  if (buf == nullptr) return -1;
  buf[0] = '\0';
  if (int rc = check_ca(ca)) {
    keyed::format_code(buf, rc);
    return rc;
  }
  if (ca->code == 0) return 0;
  int saved = errno;
  keyed::format_message(ca, buf, ca->code);
  errno = saved;
  return ca->code;
}

int fill_tarverr(tarv_ca* ca, tarv_errrec* rec) {
  if (rec == nullptr) return -1;
  std::memset(rec, 0, sizeof *rec);
  bounded_copy(rec->catalog, sizeof rec->catalog, "UtilsCat");
  rec->set = TARV_MSGSET;
  if (int rc = check_ca(ca)) {
    rec->number = rc;
    return rc;
  }
  rec->number = ca->code;
  if (ca->code == 0) return 0;
  bounded_copy(rec->args[0], sizeof rec->args[0], ca->path != nullptr ? ca->path : "");
  if (ca->code > keyed::kIndexCodes) {
    int saved = errno;
    errno = ca->saved_errno;
    const char* bt = str_bterror(ca->index);
    bounded_copy(rec->args[1], sizeof rec->args[1], bt != nullptr ? bt : "");
    errno = saved;
    rec->nargs = 2;
  } else {
    bounded_copy(rec->args[1], sizeof rec->args[1], std::to_string(ca->extra));
    rec->nargs = 2;
    if (ca->saved_errno != 0) {
      bounded_copy(rec->args[2], sizeof rec->args[2], std::strerror(ca->saved_errno));
      rec->nargs = 3;
    }
  }
  return ca->code;
}
