/*
 * Turns the manifest text into a Manifest through one table of its fields, which serves both the
 * object form and the array form.
 */
#include "updater/manifest.hpp"

#include "common/json_record.hpp"

namespace lumivista::updater {

namespace {

const json_record::Record<Manifest>& manifest_record() {
  using json_record::optional, json_record::required;
  // The order of this list is also the order of the array form, so a new field belongs at the end.
  // The 2 matches the two required fields, which must stay in front.
  static const json_record::Record<Manifest> record(json_record::Form("struct Manifest").positional(2),
                                                    {
                                                        required("version", &Manifest::version),
                                                        required("zip_url", &Manifest::zip_url),
                                                        optional("sha256", &Manifest::sha256),
                                                        optional("notes", &Manifest::notes),
                                                    });
  return record;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) { return manifest_record().parse(json); }

}  // namespace lumivista::updater
