CREATE EXTENSION planeshape;
-- input forms and output
SELECT '1,2'::geo_point, 'POINT(1 2)'::geo_point, 'point( 1 2 )'::geo_point, '  0.1 , 1e300'::geo_point;
SELECT 'BOX(0 0, 2 3)'::geo_bbox, '3,2,1,0'::geo_bbox, 'CIRCLE(1 2 3)'::geo_circle, '1, 2, -3'::geo_circle;
SELECT 'POLYGON((0 0, 1 0, 1 1, 0 1))'::geo_polygon, 'polygon((0 0,,1 0 , 1 1,0 0'::geo_polygon;
SELECT '1 2'::geo_point;
SELECT 'POINT(1 x)'::geo_point;
SELECT 'POINT(1 2'::geo_point;
SELECT '1,2,3'::geo_bbox;
SELECT 'BOX 1 2'::geo_bbox;
SELECT 'POLYGON((0 0, 1 1))'::geo_polygon;
SELECT 'POLYGON(())'::geo_polygon;
SELECT 'POLY((0 0, 1 1, 2 2))'::geo_polygon;
SELECT 'POLYGON((0 0, 1 1, 2 x))'::geo_polygon;
SELECT ('POLYGON((' || string_agg('0 0', ',') || '))')::geo_polygon FROM generate_series(1, 65537);
SELECT length(('POLYGON((' || string_agg(i || ' 0', ',') || '))')::geo_polygon::text) > 0
  FROM generate_series(1, 65536) i;
SELECT pg_input_is_valid('POLYGON((0 0, 1 1))', 'geo_polygon'), pg_input_is_valid('1,2', 'geo_point');
-- measures and predicates
SELECT geo_st_area('POLYGON((0 0, 1 0, 1 1, 0 1))'), geo_st_area('POLYGON((0 0, 0 1, 1 1, 1 0))');
SELECT geo_st_within('0.5,0.5', 'POLYGON((0 0, 1 0, 1 1, 0 1))'),
       geo_st_within('1.5,0.5', 'POLYGON((0 0, 1 0, 1 1, 0 1))'),
       geo_st_contains('POLYGON((0 0, 1 0, 1 1, 0 1))', '0.5,0.5');
SELECT round(geo_st_distance_sphere('0,0', '0,1')::numeric, 1), geo_st_distance('0,0', '3,4');
SELECT geo_st_intersects_bbox('0,0,1,1', '1,0,2,1'), '0,0,1,1'::geo_bbox && '1.5,0,2,1'::geo_bbox,
       geo_bbox_overlap('0,0,1,1', '0.5,0.5,3,3');
SELECT geo_st_bbox('POLYGON((3 -1, 0 4, -2 2))'), geo_st_buffer('1,2', 5), geo_make_point(1.5, -2),
       geo_make_bbox(1, 2, 3, 4);
