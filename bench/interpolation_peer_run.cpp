// Runs our point interpolation the way the peer tools are run by
// interpolation_vs_peers.sh: points from a CSV file (x,y,value with a header
// line), a grid from an extent and a cell size, the result written as a raw
// Float32 grid with an ESRI .hdr header (uncompressed, like the peers'
// default outputs), so the script can time the whole process and compare
// the cells.
//
//   interpolation_peer_run POINTS.csv XMIN YMIN XMAX YMAX CELLSIZE kriging|idw OUT.bil

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "gis/interpolation.h"

using namespace fallowmere;

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: interpolation_peer_run POINTS.csv XMIN YMIN XMAX YMAX CELLSIZE kriging|idw OUT.bil\n";
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
    std::vector<InterpolationPoint> points;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::istringstream s(line);
      InterpolationPoint p;
      char comma;
      s >> p.x >> comma >> p.y >> comma >> p.value;
      if (!s) throw std::runtime_error("bad line: " + line);
      points.push_back(p);
    }
    Extent extent{std::stod(argv[2]), std::stod(argv[3]), std::stod(argv[4]), std::stod(argv[5])};
    double cellSize = std::stod(argv[6]);
    std::string method = argv[7];
    GridSpec grid = interpolationGrid(points, cellSize, extent);

    auto computeStart = std::chrono::steady_clock::now();
    InterpolationResult result = interpolatePoints(
        points, grid, method == "idw" ? InterpolationRequest::IdwOnly : InterpolationRequest::KrigingOrIdw);
    auto computeEnd = std::chrono::steady_clock::now();

    std::string out = argv[8];
    {
      std::ofstream bil(out, std::ios::binary);
      bil.write(reinterpret_cast<const char*>(result.raster.cells.data()),
                static_cast<std::streamsize>(result.raster.cells.size() * sizeof(float)));
      if (!bil) throw std::runtime_error("cannot write " + out);
    }
    std::string hdr = out.substr(0, out.rfind('.')) + ".hdr";
    std::ofstream h(hdr);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "BYTEORDER I\nLAYOUT BIL\nNROWS %ld\nNCOLS %ld\nNBANDS 1\nNBITS 32\nPIXELTYPE FLOAT\n"
                  "ULXMAP %.17g\nULYMAP %.17g\nXDIM %.17g\nYDIM %.17g\nNODATA %.9g\n",
                  grid.rows, grid.cols, grid.cellCentreX(0), grid.cellCentreY(0), cellSize, cellSize,
                  static_cast<double>(kNoData));
    h << buf;
    if (!h) throw std::runtime_error("cannot write " + hdr);
    auto end = std::chrono::steady_clock::now();

    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("method=%s threads=%u compute_s=%.4f total_s=%.4f",
                std::string(interpolationMethodName(result.method)).c_str(), workerThreads(),
                secs(computeStart, computeEnd), secs(start, end));
    if (result.variogram.model)
      std::printf(" nugget=%.6g partial_sill=%.6g range=%.6g", result.variogram.model->nugget,
                  result.variogram.model->partialSill, result.variogram.model->range);
    if (!result.krigingFailure.empty()) std::printf(" kriging_failure=\"%s\"", result.krigingFailure.c_str());
    std::printf("\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
