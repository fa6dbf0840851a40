// quarn_testbus: the emulated USB bus for the Python tests, so that each
// test puts the boards it needs on the bus of its own process (run with
// the emulator's preloads).

#include "usb_emu.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
using namespace quarn_test;

// Lets Python tests build an emulated USB bus in their own process and script how the boards on it
// behave. A test creates a Bus, calls add to get a Device, sets that device's answers, stream
// content or faults, then reads back what it recorded. Small lambdas stand where a C++ argument or
// result is a struct, an enum or raw bytes, turning it into plain Python values. No binding
// releases the GIL, so other Python threads wait while one of these calls runs.
PYBIND11_MODULE(quarn_testbus, m)
{
  m.doc() = "Emulated boards on an emulated USB bus, for tests";

  // No constructor is bound, so Python code gets a Device only through Bus.add.
  py::class_<emulated_device>(m, "Device")
      .def_property_readonly("address", &emulated_device::address)
      .def("set_string", &emulated_device::set_string, py::arg("index"), py::arg("text"))
      .def("answer_vendor_in",
           [](emulated_device& d, uint8_t req, py::bytes data) { d.answer_vendor_in(req, data); },
           py::arg("request"), py::arg("data"))
      .def("set_stream",
           [](emulated_device& d, const std::string& kind) {
             // Only the exact text "sequence" selects sequence32; every other string gives
             // counting16.
             d.set_stream(kind == "sequence" ? stream_kind::sequence32 : stream_kind::counting16);
           },
           py::arg("kind"))
      .def("play_file", &emulated_device::play_file, py::arg("path"))
      .def("play_tone", &emulated_device::play_tone, py::arg("hz"), py::arg("amplitude"),
           py::arg("sample_rate"))
      .def("play_loopback", &emulated_device::play_loopback)
      .def("stream_faults",
           [](emulated_device& d, uint64_t stall_at, uint64_t vanish_at, uint64_t pause_at,
              int pause_ms) {
             // The struct is built afresh on each call, so an omitted position goes in as
             // UINT64_MAX, not as the value from an earlier call.
             stream_faults f;
             f.stall_at = stall_at;
             f.vanish_at = vanish_at;
             f.pause_at = pause_at;
             f.pause_for = std::chrono::milliseconds(pause_ms);
             d.set_stream_faults(f);
           },
           py::arg("stall_at") = UINT64_MAX, py::arg("vanish_at") = UINT64_MAX,
           py::arg("pause_at") = UINT64_MAX, py::arg("pause_ms") = 0)
      .def("set_realtime", &emulated_device::set_realtime, py::arg("rate"),
           py::arg("fifo") = 16384, py::arg("bus") = quarn_test::USB2_BUS_RATE)
      .def("realtime",
           [](const emulated_device& d) {
             // The dict is a snapshot; a test must call again to see later counts.
             realtime_report r = d.realtime();
             py::dict out;
             out["produced"] = r.produced;
             out["delivered"] = r.delivered;
             out["lost"] = r.lost;
             out["losses"] = r.losses;
             out["played"] = r.played;
             out["dry_spells"] = r.dry_spells;
             return out;
           })
      .def("bulk_out_never_completes",
           [](emulated_device& d) {
             usb_fault f;
             f.never_complete = true;
             d.bulk_out_fault(f);
           })
      .def("control_fault",
           [](emulated_device& d, int urb_status) {
             usb_fault f;
             f.urb_status = urb_status;
             d.control_fault(f);
           },
           py::arg("urb_status"))
      .def("received", [](const emulated_device& d) { return py::bytes(d.received()); })
      .def("bytes_streamed", &emulated_device::bytes_streamed)
      .def("vanish", &emulated_device::vanish)
      .def("control_setups", [](const emulated_device& d) {
        // Tests pick fields by position, so the tuple order must stay as it is: s[1] is bRequest,
        // s[4] is wLength.
        py::list out;
        for (const setup_packet& s : d.control_setups())
          out.append(py::make_tuple(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength));
        return out;
      });

  // With reference_internal the bus keeps ownership of the device, and the Python Device keeps its
  // Bus alive.
  py::class_<emulated_bus>(m, "Bus")
      .def(py::init<>())
      .def("add", &emulated_bus::add, py::arg("vendor"), py::arg("product"),
           py::arg("with_node") = true, py::return_value_policy::reference_internal)
      .def_static("available", &emulated_bus::available);
}
