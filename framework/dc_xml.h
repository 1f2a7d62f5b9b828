// XML back end of the record store. File layout: top element "XML", one
// element per table below it, one "li" per record whose attributes are the
// key pairs, and one "ul" below the "li" whose attributes are the fields.
#pragma once

#include "base/string_utl.h"
#include "framework/dc_utl.h"
#include "framework/xml_cfg.h"

// Opens the store kept in the file (a missing file gives an empty store):
// the handle, or null when it cannot be allocated or the file does not parse.
DcStore *DC_XML_Open(const char *path);
// Reads the store's file again in place of the document in memory, so that
// changes a failed save could not write are gone: 0; -5 when the file
// cannot be read or parsed (the document in memory is then kept); -11 for a
// null store or one without a file.
int DC_XML_Reload(DcStore *dc);
// The store's XML text (XMLC_ToString of the document).
VBufString *DC_XML_ToString(XmlcDoc *doc);
