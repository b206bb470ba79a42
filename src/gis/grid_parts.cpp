/*
 * Builds the whole XML text in memory, one source element per part in the order given, then writes
 * it beside the target and renames it into place. A failed write therefore leaves any earlier VRT
 * at that path as it was.
 */
#include "gis/grid_parts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "common/markup.h"
#include "common/numbers.h"

namespace fallowmere {

void writePartsVrt(const GridSpec& whole, const std::vector<GridPartRows>& parts, const std::string& vrtPath) {
  // Written by hand rather than by gdalbuildvrt: each part gives only the
  // rows of its band (its file may hold more), and the georeferencing is the
  // whole grid's to the last bit (shortest round-trip numbers).
  const std::string cols = std::to_string(whole.cols);
  std::string xml = "<VRTDataset rasterXSize=\"" + cols + "\" rasterYSize=\"" + std::to_string(whole.rows) + "\">\n";
  if (!whole.crsWkt.empty()) xml += "  <SRS>" + escapeMarkup(whole.crsWkt) + "</SRS>\n";
  // GDAL's order is west edge, cell width, rotation, north edge, rotation, cell height; the height
  // is negative because rows run southwards.
  xml += "  <GeoTransform>" + formatShortest(whole.xmin) + ", " + formatShortest(whole.cellSize) + ", 0, " +
         formatShortest(whole.top()) + ", 0, " + formatShortest(-whole.cellSize) + "</GeoTransform>\n";
  xml += "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n";
  xml += "    <NoDataValue>" + formatShortest(static_cast<double>(kNoData)) + "</NoDataValue>\n";
  for (const GridPartRows& p : parts) {
    const std::string rows = std::to_string(p.rows);
    xml += "    <SimpleSource>\n";
    // An absolute path does not depend on the reader's working directory or the VRT's own folder,
    // but the part files must stay where they are.
    xml += "      <SourceFilename relativeToVRT=\"0\">" +
           escapeMarkup(std::filesystem::absolute(p.path).lexically_normal().string()) + "</SourceFilename>\n";
    xml += "      <SourceBand>1</SourceBand>\n";
    // Source and destination have the same size, so cells are copied without resampling: srcRow 2,
    // rows 100 and dstRow 500 put part rows 2 to 101 at grid rows 500 to 599.
    xml += "      <SrcRect xOff=\"0\" yOff=\"" + std::to_string(p.srcRow) + "\" xSize=\"" + cols + "\" ySize=\"" +
           rows + "\"/>\n";
    xml += "      <DstRect xOff=\"0\" yOff=\"" + std::to_string(p.dstRow) + "\" xSize=\"" + cols + "\" ySize=\"" +
           rows + "\"/>\n";
    xml += "    </SimpleSource>\n";
  }
  xml += "  </VRTRasterBand>\n</VRTDataset>\n";
  const std::string tmp = vrtPath + ".partial";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << xml;
    // Closing flushes the buffer, so a late write error shows in the check below; the destructor
    // would drop it silently.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw IoError("Cannot write the VRT " + vrtPath + ": " + std::strerror(errno));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, vrtPath, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw IoError("Cannot write the VRT " + vrtPath + ": " + ec.message());
  }
}

}  // namespace fallowmere
